// The BGRA -> I420 conversion, the size fitting and the encoder's refusals and limits, against the
// real OpenH264 library (no display needed).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "encoder/openh264.hpp"
#include "runtime/runtime.hpp"
#include "support/i420_reference.hpp"

namespace pelmor {
namespace {

using pelmor::testing::reference_i420;

CapturedFrame solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < data->size(); i += 4) {
    (*data)[i] = b;
    (*data)[i + 1] = g;
    (*data)[i + 2] = r;
    (*data)[i + 3] = 0xFF;
  }
  return CapturedFrame{data, 0, w, h, w * 4};
}

// A gradient with a dark box that moves two pixels a frame, so no picture is static.
CapturedFrame busy_frame(std::uint32_t w, std::uint32_t h, unsigned seed) {
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::size_t{w} * h * 4);
  const std::uint32_t box_x = (seed * 2) % (w - 8), box_y = h / 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = data->data() + (std::size_t{y} * w + x) * 4;
      const bool in_box = x >= box_x && x < box_x + 8 && y >= box_y && y < box_y + 8;
      p[0] = in_box ? 10 : static_cast<std::uint8_t>(100 + x);
      p[1] = in_box ? 20 : static_cast<std::uint8_t>(80 + y);
      p[2] = in_box ? 30 : static_cast<std::uint8_t>(60 + (x + y) / 2);
      p[3] = 0xFF;
    }
  }
  return CapturedFrame{data, seed, w, h, w * 4};
}

EncoderParams params(std::uint32_t bitrate_kbps = 4000, std::uint32_t fps = 30, std::uint32_t keyframe_s = 0) {
  return EncoderParams{1920, 1080, fps, bitrate_kbps, keyframe_s};
}

TEST(BgraToI420, ColourTable) {
  struct Case {
    const char* name;
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
      {"blue", 255, 0, 0, 41, 240, 110},      {"red", 0, 0, 255, 82, 90, 240},
      {"green", 0, 255, 0, 144, 54, 34},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 130 wide: two whole vector chunks and a tail.
    const CapturedFrame f = solid_frame(130, 4, c.b, c.g, c.r);
    std::vector<std::uint8_t> out(130 * 4 * 3 / 2);
    bgra_to_i420(f.data.data(), 130, 4, f.stride, out.data());
    const std::size_t luma = 130 * 4, chroma = 65 * 2;
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + luma, [&](auto s) { return s == c.y; }));
    EXPECT_TRUE(std::all_of(out.begin() + luma, out.begin() + luma + chroma, [&](auto s) { return s == c.u; }));
    EXPECT_TRUE(std::all_of(out.begin() + luma + chroma, out.end(), [&](auto s) { return s == c.v; }));
  }
}

TEST(BgraToI420, EqualsThePlainConversionForAnyContentSizeAndStride) {
  struct Size {
    std::uint32_t w, h, stride;
  };
  // Widths below, at and around the kernel's chunk; a stride with padding after each row.
  const Size sizes[] = {{2, 2, 8}, {62, 6, 248}, {64, 2, 256}, {66, 4, 264}, {1366, 8, 5464}, {200, 10, 1000}};
  std::mt19937 rng(7);
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + " stride " + std::to_string(s.stride));
    std::vector<std::uint8_t> bgra(std::size_t{s.stride} * s.h);
    for (auto& byte : bgra) byte = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 3 / 2, 0xAA);
    bgra_to_i420(bgra.data(), s.w, s.h, s.stride, out.data());
    EXPECT_EQ(out, reference_i420(bgra.data(), s.w, s.h, s.stride));
  }
}

// The banded conversion writes exactly the plain conversion's bytes, whoever converts which band:
// heights with fewer row pairs than bands, pairs that do not divide evenly, a padded stride, and
// many pictures in a row through the same helpers (a band of an earlier picture must never land in a
// later one).
TEST(I420Converter, EqualsThePlainConversionWithAnyNumberOfHelpers) {
  struct Size {
    std::uint32_t w, h, stride;
  };
  const Size sizes[] = {{2, 2, 8}, {66, 6, 264}, {130, 34, 600}, {1366, 38, 5464}, {640, 480, 2560}};
  std::mt19937 rng(11);
  for (const std::uint32_t helpers : {0u, 1u, 3u, 7u}) {
    I420Converter converter(helpers);
    EXPECT_EQ(converter.helpers(), helpers);
    for (const auto& s : sizes) {
      SCOPED_TRACE(std::to_string(helpers) + " helpers, " + std::to_string(s.w) + "x" + std::to_string(s.h));
      for (int picture = 0; picture < 20; ++picture) {
        std::vector<std::uint8_t> bgra(std::size_t{s.stride} * s.h);
        for (auto& byte : bgra) byte = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> out(std::size_t{s.w} * s.h * 3 / 2, 0xAA);
        converter.convert(bgra.data(), s.w, s.h, s.stride, out.data());
        ASSERT_EQ(out, reference_i420(bgra.data(), s.w, s.h, s.stride)) << "picture " << picture;
      }
    }
  }
}

TEST(FitToEncoder, CropsOddEdgesAndScalesLargeScreensByWholeFactors) {
  struct Case {
    std::uint32_t w, h;
    FittedSize fit;
  };
  const Case cases[] = {
      {1920, 1080, {1920, 1080, 1}}, {1366, 768, {1366, 768, 1}},  {1365, 768, {1364, 768, 1}},
      {1365, 767, {1364, 766, 1}},   {3840, 2160, {3840, 2160, 1}}, {2160, 3840, {2160, 3840, 1}},
      {3842, 2160, {1920, 1080, 2}}, {2162, 2162, {1080, 1080, 2}}, {5120, 1440, {2560, 720, 2}},
      {7680, 2160, {3840, 1080, 2}}, {11520, 2160, {3840, 720, 3}}, {1, 768, {0, 768, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const FittedSize got = fit_to_encoder(c.w, c.h);
    EXPECT_EQ(got.width, c.fit.width);
    EXPECT_EQ(got.height, c.fit.height);
    EXPECT_EQ(got.factor, c.fit.factor);
  }
}

TEST(DownscaleBgra, EachPixelIsTheRoundedMeanOfItsBlock) {
  // 4 x 2 pixels reduced by 2: two output pixels.
  std::vector<std::uint8_t> src = {
      0, 10, 20, 0,  1, 11, 21, 0,  100, 0, 255, 0,  101, 0, 255, 0,
      2, 12, 22, 0,  4, 14, 25, 0,  100, 0, 255, 0,  102, 1, 255, 0,
  };
  std::vector<std::uint8_t> out(8);
  downscale_bgra(src.data(), 2, 1, 16, 2, out.data());
  EXPECT_EQ(out, (std::vector<std::uint8_t>{2, 12, 22, 0xFF, 101, 0, 255, 0xFF}));
}

TEST(OpenH264Encoder, RefusesFramesItCannotTake) {
  struct Case {
    const char* name;
    CapturedFrame frame;
    std::string text;
  };
  auto short_frame = solid_frame(1920, 1080, 0, 0, 0);
  short_frame.data = std::make_shared<std::vector<std::uint8_t>>(8294399);
  auto narrow_stride = solid_frame(640, 480, 0, 0, 0);
  narrow_stride.stride = 2000;
  const Case cases[] = {
      {"zero width", CapturedFrame{nullptr, 0, 0, 1080, 0}, "encoder received zero-sized frame"},
      {"zero height", CapturedFrame{nullptr, 0, 1920, 0, 7680}, "encoder received zero-sized frame"},
      {"one byte short", short_frame, "frame buffer too small: 8294399 < 7680 * 1080 = 8294400"},
      {"no data", CapturedFrame{nullptr, 0, 16, 16, 64}, "frame buffer too small: 0 < 64 * 16 = 1024"},
      {"stride below 4 * width", narrow_stride, "frame stride too small: 2000 < 4 * 640 = 2560"},
      {"one pixel wide", solid_frame(1, 768, 0, 0, 0), "openh264 requires even dimensions, got 1x768"},
  };
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(params()).ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = enc.encode(c.frame, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AgentError::Kind::Internal);
    EXPECT_EQ(r.error().text(), c.text);
  }
  // Nothing refused above reached the library.
  EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Created);
}

TEST(OpenH264Encoder, EncodeBeforeConfigureFails) {
  OpenH264Encoder enc;
  for (bool force : {false, true}) {
    auto r = enc.encode(solid_frame(64, 64, 1, 2, 3), force);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "encoder not initialised");
  }
  EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Absent);
}

TEST(OpenH264Encoder, PictureSizeLimits) {
  struct Case {
    std::uint32_t w, h;
    bool accepted;
  };
  const char* limit =
      "openh264 encode: OpenH264 encountered an error. Return code: 0. Encoder max resolution 3840x2160 "
      "horizontal or 2160x3840 vertical";
  const Case cases[] = {{3840, 2160, true}, {2160, 3840, true}, {3842, 2160, false}, {2162, 2162, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    OpenH264Encoder enc;
    ASSERT_TRUE(enc.configure(params()).ok());
    auto r = enc.reinitialise(c.w, c.h);
    if (c.accepted) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(enc.initialised_width(), c.w);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), limit);
      EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Created);
    }
  }
}

TEST(OpenH264Encoder, OddAndOversizedScreensStillGiveVideo) {
  struct Case {
    std::uint32_t w, h, encoded_w, encoded_h;
  };
  const Case cases[] = {
      {1366, 768, 1366, 768}, {1365, 768, 1364, 768}, {1365, 767, 1364, 766},
      {3840, 2160, 3840, 2160}, {2160, 3840, 2160, 3840}, {3842, 2160, 1920, 1080}, {2162, 2162, 1080, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    OpenH264Encoder enc;
    ASSERT_TRUE(enc.configure(params()).ok());
    auto r = enc.encode(solid_frame(c.w, c.h, 40, 80, 120), true);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_TRUE((*r)[0].keyframe);
    EXPECT_EQ(enc.initialised_width(), c.encoded_w);
    EXPECT_EQ(enc.initialised_height(), c.encoded_h);
  }
}

TEST(OpenH264Encoder, BitrateIsKilobitsTimesThousandAndSaturates) {
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(params(5000)).ok());
  EXPECT_EQ(enc.target_bitrate_bps(), 5000000u);
  EXPECT_FLOAT_EQ(enc.max_frame_rate(), 30.0f);

  ASSERT_TRUE(enc.configure(params(4294968)).ok());
  EXPECT_EQ(enc.target_bitrate_bps(), 4294967295u);
  for (int i = 0; i < 2; ++i) {  // every encode fails, none changes the state
    auto r = enc.encode(solid_frame(64, 64, 0, 0, 0), false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().rfind("openh264 encode: OpenH264 encountered an error. Return code: 0. "
                                     "Could not covert value: ",
                                     0),
              0u)
        << r.error().text();
    EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Created);
  }
}

TEST(OpenH264Encoder, KeyframeIntervalIsSecondsTimesFrameRate) {
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(params(8000, 5, 2)).ok());
  EXPECT_EQ(enc.intra_period(), 10u);
  std::vector<int> keyframes;
  for (int i = 0; i < 25; ++i) {
    auto r = enc.encode(busy_frame(64, 48, static_cast<unsigned>(i)), false);
    ASSERT_TRUE(r.ok()) << r.error().display() << " frame " << i;
    ASSERT_EQ(r->size(), 1u) << "frame " << i;
    EXPECT_EQ((*r)[0].timestamp_us, static_cast<std::uint64_t>(i));
    if ((*r)[0].keyframe) keyframes.push_back(i);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0, 10, 20}));

  // 0 leaves the library's own default: only the first picture.
  ASSERT_TRUE(enc.configure(params(8000, 5, 0)).ok());
  EXPECT_EQ(enc.intra_period(), 0u);
  keyframes.clear();
  for (int i = 0; i < 25; ++i) {
    auto r = enc.encode(busy_frame(64, 48, static_cast<unsigned>(i)), false);
    ASSERT_TRUE(r.ok());
    if (!r->empty() && (*r)[0].keyframe) keyframes.push_back(i);
  }
  EXPECT_EQ(keyframes, (std::vector<int>{0}));
}

TEST(OpenH264Encoder, ForcedKeyframesAndSizeChanges) {
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(params(8000)).ok());
  auto first = enc.encode(busy_frame(64, 48, 1), false);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE((*first)[0].keyframe);
  EXPECT_FALSE((*enc.encode(busy_frame(64, 48, 2), false))[0].keyframe);

  // A refused frame still passes the keyframe request on.
  auto refused = busy_frame(64, 48, 3);
  refused.stride = 1;
  ASSERT_FALSE(enc.encode(refused, true).ok());
  EXPECT_TRUE((*enc.encode(busy_frame(64, 48, 4), false))[0].keyframe);
  EXPECT_FALSE((*enc.encode(busy_frame(64, 48, 5), false))[0].keyframe);

  // A new size re-parameterises the same native encoder and starts with an intra picture.
  auto resized = enc.encode(busy_frame(96, 64, 6), false);
  ASSERT_TRUE(resized.ok());
  EXPECT_TRUE((*resized)[0].keyframe);
  EXPECT_EQ(enc.initialised_width(), 96u);

  // configure always replaces the native encoder; the next frame sets it up again.
  ASSERT_TRUE(enc.configure(params(8000)).ok());
  EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Created);
  EXPECT_TRUE((*enc.encode(busy_frame(96, 64, 7), false))[0].keyframe);
  EXPECT_EQ(enc.native_state(), OpenH264Encoder::NativeState::Initialised);
}

TEST(OpenH264Encoder, AccessUnitIsAnnexBAndReusesItsBuffer) {
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(params(8000)).ok());
  auto first = enc.encode(busy_frame(64, 48, 1), false);
  ASSERT_TRUE(first.ok());
  const auto& bytes = *(*first)[0].data;
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0, 0, 0, 1}));
  // The first access unit carries SPS (7), PPS (8) and an IDR slice (5).
  std::vector<int> types;
  for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) types.push_back(bytes[i + 3] & 0x1F);
  }
  EXPECT_NE(std::find(types.begin(), types.end(), 7), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 8), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end());

  // A frame still held keeps its bytes; once dropped its buffer serves a later frame.
  const auto held = (*first)[0].data;
  const auto copy = *held;
  auto second = enc.encode(busy_frame(64, 48, 2), false);
  EXPECT_NE((*second)[0].data.get(), held.get());
  EXPECT_EQ(*held, copy);
  const auto* second_buffer = (*second)[0].data.get();
  second = enc.encode(busy_frame(64, 48, 3), false);  // drops the second frame after encoding the third
  auto fourth = enc.encode(busy_frame(64, 48, 4), false);
  EXPECT_EQ((*fourth)[0].data.get(), second_buffer);
}

TEST(OpenH264Encoder, LargePicturesAreCutIntoSlices) {
  EXPECT_EQ(encoder_slices(48), 1u);
  EXPECT_EQ(encoder_slices(127), 1u);
  EXPECT_EQ(encoder_slices(255), 2u);
  EXPECT_EQ(encoder_slices(384), 3u);
  EXPECT_EQ(encoder_slices(720), 4u);
  EXPECT_EQ(encoder_slices(1080), 4u);
  struct Case {
    std::uint32_t w, h;
    int slices;
  };
  for (const Case c : {Case{64, 48, 1}, Case{640, 384, 3}, Case{1280, 720, 4}}) {
    OpenH264Encoder enc;
    ASSERT_TRUE(enc.configure(params(4000)).ok());
    auto au = enc.encode(busy_frame(c.w, c.h, 5), true);
    ASSERT_TRUE(au.ok()) << au.error().display();
    ASSERT_EQ(au->size(), 1u);
    const auto& bytes = *(*au)[0].data;
    int idr_slices = 0;
    for (std::size_t i = 0; i + 4 < bytes.size(); ++i) {
      if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1 && (bytes[i + 3] & 0x1F) == 5) ++idr_slices;
    }
    EXPECT_EQ(idr_slices, c.slices) << c.w << "x" << c.h;
  }
}

TEST(OpenH264Encoder, SkippedPicturesGiveAnEmptyList) {
  // At 1 kbps the rate control drops most pictures; a drop is no error.
  OpenH264Encoder enc;
  ASSERT_TRUE(enc.configure(EncoderParams{64, 48, 30, 1, 0}).ok());
  int skipped = 0, encoded = 0;
  for (unsigned i = 0; i < 30; ++i) {
    auto r = enc.encode(busy_frame(64, 48, i), false);
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_LE(r->size(), 1u);
    if (i == 0) {
      EXPECT_EQ(r->size(), 1u);
    }
    (r->empty() ? skipped : encoded) += 1;
  }
  EXPECT_GT(skipped, 0);
  EXPECT_GT(encoded, 1);
}

TEST(VideoEncoder, AsyncSurface) {
  auto enc = new_openh264_encoder();
  EXPECT_TRUE(rt::block_on(enc->flush()).empty());  // before configure too
  auto refused = rt::block_on(enc->encode(solid_frame(16, 16, 0, 0, 0), true));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "encoder not initialised");
  ASSERT_TRUE(rt::block_on(enc->configure(params())).ok());
  auto encoded = rt::block_on(enc->encode(solid_frame(16, 16, 0, 0, 255), false));
  ASSERT_TRUE(encoded.ok());
  ASSERT_EQ(encoded->size(), 1u);
  EXPECT_TRUE((*encoded)[0].keyframe);
  EXPECT_TRUE(rt::block_on(enc->flush()).empty());
}

}  // namespace
}  // namespace pelmor
