#include "encoder/openh264.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "simd.hpp"

namespace pelmor {
namespace {

constexpr std::uint32_t kMaxLong = 3840;
constexpr std::uint32_t kMaxShort = 2160;
constexpr const char* kMaxResolution = "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

// The detail of a library failure (or of a refusal of our own, with code 0).
std::string openh264_detail(int code, const std::string& message = {}) {
  std::string text = "OpenH264 encountered an error. Return code: " + std::to_string(code);
  if (!message.empty()) text += ". " + message;
  return text;
}

AgentError encode_error(int code, const std::string& message = {}) {
  return AgentError::internal("openh264 encode: " + openh264_detail(code, message));
}

// Orientation does not matter, since the longer side is held against 3840 and the shorter against
// 2160: 2160x3840 passes, 2200x2200 does not.
bool fits_encoder(std::uint32_t w, std::uint32_t h) noexcept {
  return std::max(w, h) <= kMaxLong && std::min(w, h) <= kMaxShort;
}

// The product is formed in 64 bits and clamped, as a wrapped one would look like a small valid
// number. 5000000 kbps times 1000 gives 4294967295, which reinitialise then refuses.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t p = std::uint64_t{a} * b;
  return p > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(p);
}

// Also the length of the sum arrays in convert_pair, so no call may pass a larger n.
constexpr std::uint32_t kChunk = 64;  // pixels of a row pair converted per kernel call

// The memcpy allows any alignment. On a little-endian CPU blue lands in the low 8 bits, then
// green, then red, which is the order the shifts in convert_pair rely on.
inline std::uint32_t load_pixel(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Converts `n` pixels (even) of a row pair: luma of both rows and chroma of the n/2 blocks. The
// loops are plain ones over words and 16-bit values, which the compiler turns into vector code at
// -O2 when N fixes the trip count; N == 0 is the tail of a row.
template <std::uint32_t N>
__attribute__((always_inline)) inline void convert_pair(const std::uint8_t* __restrict top,
                                                        const std::uint8_t* __restrict bottom,
                                                        std::uint8_t* __restrict y0, std::uint8_t* __restrict y1,
                                                        std::uint8_t* __restrict u, std::uint8_t* __restrict v,
                                                        std::uint32_t n) {
  if (N != 0) n = N;
  // Vertical sums of each channel, two rows per entry: at most 510.
  std::uint16_t sum_b[kChunk], sum_g[kChunk], sum_r[kChunk];
  for (std::uint32_t x = 0; x < n; ++x) {
    const std::uint32_t a = load_pixel(top + 4 * x), c = load_pixel(bottom + 4 * x);
    const std::uint16_t ab = a & 0xFF, ag = (a >> 8) & 0xFF, ar = (a >> 16) & 0xFF;
    const std::uint16_t cb = c & 0xFF, cg = (c >> 8) & 0xFF, cr = (c >> 16) & 0xFF;
    // ((66 R + 129 G + 25 B + 128) >> 8) + 16; the sum is at most 56228, so 16 bits hold it.
    y0[x] = static_cast<std::uint8_t>(
        (static_cast<std::uint16_t>(std::uint16_t(66 * ar) + std::uint16_t(129 * ag) + std::uint16_t(25 * ab) + 128) >> 8) +
        16);
    y1[x] = static_cast<std::uint8_t>(
        (static_cast<std::uint16_t>(std::uint16_t(66 * cr) + std::uint16_t(129 * cg) + std::uint16_t(25 * cb) + 128) >> 8) +
        16);
    sum_b[x] = static_cast<std::uint16_t>(ab + cb);
    sum_g[x] = static_cast<std::uint16_t>(ag + cg);
    sum_r[x] = static_cast<std::uint16_t>(ar + cr);
  }
  for (std::uint32_t k = 0; k < n / 2; ++k) {
    // Means of the 2 x 2 block, truncated.
    const int b = (sum_b[2 * k] + sum_b[2 * k + 1]) >> 2;
    const int g = (sum_g[2 * k] + sum_g[2 * k + 1]) >> 2;
    const int r = (sum_r[2 * k] + sum_r[2 * k + 1]) >> 2;
    // The shift is arithmetic: negative values round down.
    const int cu = ((112 * b - 74 * g - 38 * r + 128) >> 8) + 128;
    const int cv = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
    u[k] = static_cast<std::uint8_t>(std::clamp(cu, 16, 240));
    v[k] = static_cast<std::uint8_t>(std::clamp(cv, 16, 240));
  }
}

// A full chunk, vectorised; the clone for AVX2 doubles the vector width where the CPU has it.
PELMOR_CLONED_FOR_AVX2 void convert_pair_chunk(
    const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint8_t* __restrict y0,
    std::uint8_t* __restrict y1, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  convert_pair<kChunk>(top, bottom, y0, y1, u, v, kChunk);
}

// Takes the last w % 64 pixels of a row pair; n is even because w is, and below kChunk, so the sum
// arrays hold it.
__attribute__((noinline)) void convert_pair_tail(const std::uint8_t* __restrict top,
                                                 const std::uint8_t* __restrict bottom, std::uint8_t* __restrict y0,
                                                 std::uint8_t* __restrict y1, std::uint8_t* __restrict u,
                                                 std::uint8_t* __restrict v, std::uint32_t n) {
  convert_pair<0>(top, bottom, y0, y1, u, v, n);
}

}  // namespace

namespace {

// Row pairs [first, last) of the conversion: each pair gives two luma rows and one chroma row, so
// pairs convert independently of one another.
void convert_row_pairs(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint32_t s, std::uint8_t* out,
                       std::size_t first, std::size_t last) {
  const std::size_t cw = w / 2, ch = h / 2;
  std::uint8_t* y_plane = out;
  std::uint8_t* u_plane = out + std::size_t{w} * h;
  std::uint8_t* v_plane = u_plane + cw * ch;
  // One pass over each pair of rows: the source is read once for luma and chroma.
  for (std::size_t cy = first; cy < last; ++cy) {
    const std::uint8_t* top = bgra + 2 * cy * std::size_t{s};
    const std::uint8_t* bottom = top + s;
    std::uint8_t* y0 = y_plane + 2 * cy * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* u = u_plane + cy * cw;
    std::uint8_t* v = v_plane + cy * cw;
    std::uint32_t x = 0;
    for (; x + kChunk <= w; x += kChunk) {
      convert_pair_chunk(top + 4 * x, bottom + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2);
    }
    if (x < w) convert_pair_tail(top + 4 * x, bottom + 4 * x, y0 + x, y1 + x, u + x / 2, v + x / 2, w - x);
  }
}

}  // namespace

void bgra_to_i420(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint32_t s, std::uint8_t* out) {
  convert_row_pairs(bgra, w, h, s, out, 0, h / 2);
}

// Bands are taken one at a time under the lock, by the caller as well: a helper the scheduler is slow
// to wake costs at most the band it took, never the whole picture.
struct I420Converter::Shared {
  std::mutex mutex;
  std::condition_variable start;
  std::condition_variable finished;
  std::uint64_t generation = 0;
  bool stopping = false;
  const std::uint8_t* bgra = nullptr;
  std::uint32_t w = 0, h = 0, s = 0;
  std::uint8_t* out = nullptr;
  std::size_t bands = 0, next = 0, done = 0;

  // Converts bands of the current picture while there are any left; `lock` is held on entry and exit.
  void work(std::unique_lock<std::mutex>& lock) {
    const std::size_t pairs = h / 2;
    while (next < bands) {
      const std::size_t band = next++;
      lock.unlock();
      convert_row_pairs(bgra, w, h, s, out, band * pairs / bands, (band + 1) * pairs / bands);
      lock.lock();
      if (++done == bands) finished.notify_one();
    }
  }

  void helper() {
    std::unique_lock lock(mutex);
    std::uint64_t seen = 0;
    for (;;) {
      start.wait(lock, [&] { return stopping || generation != seen; });
      if (stopping) return;
      seen = generation;
      work(lock);
    }
  }
};

I420Converter::I420Converter(std::uint32_t helpers) : shared_(std::make_unique<Shared>()), helpers_(helpers) {
  threads_.reserve(helpers);
  try {
    for (std::uint32_t i = 0; i < helpers; ++i) threads_.emplace_back([s = shared_.get()] { s->helper(); });
  } catch (const std::system_error&) {
    // No more threads to be had: the ones there are (or the caller alone) convert it all.
  }
}

I420Converter::~I420Converter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->start.notify_all();
  for (auto& t : threads_) t.join();
}

void I420Converter::convert(const std::uint8_t* bgra, std::uint32_t w, std::uint32_t h, std::uint32_t s,
                            std::uint8_t* out) {
  if (threads_.empty()) return bgra_to_i420(bgra, w, h, s, out);
  Shared& sh = *shared_;
  std::unique_lock lock(sh.mutex);
  sh.bgra = bgra;
  sh.w = w;
  sh.h = h;
  sh.s = s;
  sh.out = out;
  sh.bands = 4 * (threads_.size() + 1);
  sh.next = sh.done = 0;
  ++sh.generation;
  sh.start.notify_all();
  sh.work(lock);
  sh.finished.wait(lock, [&] { return sh.done == sh.bands; });
}

void downscale_bgra(const std::uint8_t* bgra, std::uint32_t out_w, std::uint32_t out_h, std::uint32_t s,
                    std::uint32_t factor, std::uint8_t* out) {
  const std::uint32_t area = factor * factor;
  for (std::uint32_t oy = 0; oy < out_h; ++oy) {
    // The cast comes first so that the whole offset is computed in size_t; 32 bits could wrap on a
    // huge picture.
    const std::uint8_t* block_row = bgra + std::size_t{oy} * factor * s;
    std::uint8_t* dst = out + std::size_t{oy} * out_w * 4;
    for (std::uint32_t ox = 0; ox < out_w; ++ox) {
      std::uint32_t b = 0, g = 0, r = 0;
      for (std::uint32_t dy = 0; dy < factor; ++dy) {
        const std::uint8_t* px = block_row + dy * std::size_t{s} + std::size_t{ox} * factor * 4;
        for (std::uint32_t dx = 0; dx < factor; ++dx) {
          b += px[4 * dx];
          g += px[4 * dx + 1];
          r += px[4 * dx + 2];
        }
      }
      // Adding half the area rounds to nearest: at factor 2 a sum of 10 gives (10 + 2) / 4 = 3,
      // where plain division would give 2.
      dst[4 * ox] = static_cast<std::uint8_t>((b + area / 2) / area);
      dst[4 * ox + 1] = static_cast<std::uint8_t>((g + area / 2) / area);
      dst[4 * ox + 2] = static_cast<std::uint8_t>((r + area / 2) / area);
      // The source's alpha is not read; the output is opaque.
      dst[4 * ox + 3] = 0xFF;
    }
  }
}

std::uint32_t encoder_slices(std::uint32_t height) noexcept {
  // A partly filled macroblock row counts as a whole one. 1080 rows give 68, and 68 / 8 = 8 is
  // held to 4; 360 rows give 23, hence 2 slices.
  const std::uint32_t macroblock_rows = (height + 15) / 16;
  return std::clamp<std::uint32_t>(macroblock_rows / 8, 1, kMaxEncoderSlices);
}

FittedSize fit_to_encoder(std::uint32_t w, std::uint32_t h) noexcept {
  // Both sides shrink as the factor grows, so the loop ends. 5120x2880 fails at 1 and fits at 2 as
  // 2560x1440.
  std::uint32_t factor = 1;
  while (!fits_encoder(w / factor, h / factor)) ++factor;
  // Clearing the low bit crops an odd side, 1367 to 1366, since I420 chroma needs pairs. A side of
  // one pixel becomes 0, which encode refuses.
  return FittedSize{(w / factor) & ~1u, (h / factor) & ~1u, factor};
}

// Owns the library handle and the descriptor that EncodeFrame fills. The handle must not be null,
// as the destructor uses it unchecked, and copying is barred because two owners would destroy it
// twice.
struct OpenH264Encoder::Native {
  ISVCEncoder* encoder = nullptr;
  SFrameBSInfo bitstream{};

  explicit Native(ISVCEncoder* e) : encoder(e) {}
  ~Native() {
    encoder->Uninitialize();
    WelsDestroySVCEncoder(encoder);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
};

// Constructor and destructor are defined here because unique_ptr needs the complete Native type to
// delete it.
OpenH264Encoder::OpenH264Encoder() = default;
OpenH264Encoder::~OpenH264Encoder() = default;

Result<void> OpenH264Encoder::configure(const EncoderParams& params) {
  ISVCEncoder* fresh = nullptr;
  // Created before the old encoder is released, so a failure here leaves the previous encoder and
  // its settings in use.
  if (int rc = WelsCreateSVCEncoder(&fresh); rc != 0 || fresh == nullptr) {
    return AgentError::internal("openh264 encoder init: " + openh264_detail(rc));
  }
  native_.reset();  // the old native encoder is uninitialised and destroyed first
  native_ = std::make_unique<Native>(fresh);
  target_bitrate_bps_ = saturating_mul(params.bitrate_kbps, 1000);
  max_frame_rate_ = static_cast<float>(params.fps);
  // 2 seconds at 30 fps give a period of 60 frames; a zero in either factor gives 0.
  intra_period_ = saturating_mul(params.keyframe_interval, params.fps);
  // Leaving the Initialised state makes the next encode call reinitialise, which is where the new
  // rates reach the library.
  native_state_ = NativeState::Created;
  initialised_width_ = initialised_height_ = 0;
  return ok();
}

Result<void> OpenH264Encoder::reinitialise(std::uint32_t w, std::uint32_t h) {
  if (native_state_ == NativeState::Absent) return AgentError::internal("encoder not initialised");
  if (!fits_encoder(w, h)) return encode_error(0, kMaxResolution);
  ISVCEncoder* enc = native_->encoder;

  SEncParamExt p;
  std::memset(&p, 0, sizeof p);
  // Fills in the library's defaults, so it must run before the fields below are overridden.
  if (int rc = enc->GetDefaultParams(&p); rc != 0) return encode_error(rc);
  p.iUsageType = CAMERA_VIDEO_REAL_TIME;
  p.iPicWidth = static_cast<int>(w);
  p.iPicHeight = static_cast<int>(h);
  // The library's field is a signed int, so a larger rate is refused here instead of turning
  // negative. The highest rate that passes is 2147483 kbps.
  if (target_bitrate_bps_ > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    return encode_error(0, "Could not covert value: target bitrate of " + std::to_string(target_bitrate_bps_) +
                               " bits per second does not fit in a signed 32-bit integer");
  }
  p.iTargetBitrate = static_cast<int>(target_bitrate_bps_);
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = max_frame_rate_;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  // The library may then leave a picture out, which encode reports as an empty list and not as a
  // failure.
  p.bEnableFrameSkip = true;
  // Several slices, one thread each: the library encodes a single slice on one thread whatever the
  // thread count, and full-motion 1080p does not keep up with 30 fps that way.
  const std::uint32_t slices = encoder_slices(h);
  p.iMultipleThreadIdc = static_cast<unsigned short>(slices);
  p.bUseLoadBalancing = false;  // the same slicing for every picture
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = slices > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceNum = slices;
  p.bEnableDenoise = false;
  // A zero period leaves the library's default in place.
  if (intra_period_ != 0) p.uiIntraPeriod = intra_period_;

  if (native_state_ == NativeState::Initialised) {
    if (int rc = enc->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p); rc != 0) return encode_error(rc);
    // The next picture must decode without reference to those of the old size.
    enc->ForceIntraFrame(true);
  } else {
    // First setup of this native encoder. If this or an option below fails, the state stays
    // Created and the next picture starts again from here.
    if (int rc = enc->InitializeExt(&p); rc != 0) return encode_error(rc);
    int trace = WELS_LOG_QUIET;
    if (int rc = enc->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace); rc != 0) return encode_error(rc);
    int format = videoFormatI420;
    if (int rc = enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format); rc != 0) return encode_error(rc);
  }
  // State and size are recorded only after the library has accepted them, so after a failed size
  // change the next frame of the new size tries again.
  native_state_ = NativeState::Initialised;
  initialised_width_ = w;
  initialised_height_ = h;
  return ok();
}

Result<std::vector<EncodedFrame>> OpenH264Encoder::encode(const CapturedFrame& frame, bool force_keyframe) {
  if (native_state_ == NativeState::Absent) return AgentError::internal("encoder not initialised");
  ISVCEncoder* enc = native_->encoder;
  // Passed on before the frame is looked at, so a refused frame does not lose the request.
  if (force_keyframe) enc->ForceIntraFrame(true);

  const std::uint32_t w = frame.width, h = frame.height;
  if (w == 0 || h == 0) return AgentError::internal("encoder received zero-sized frame");
  const std::uint64_t have = frame.data.size();
  const std::uint64_t need = std::uint64_t{frame.stride} * h;
  if (have < need) {
    return AgentError::internal("frame buffer too small: " + std::to_string(have) + " < " +
                                std::to_string(frame.stride) + " * " + std::to_string(h) + " = " +
                                std::to_string(need));
  }
  if (frame.stride / 4 < w) {
    return AgentError::internal("frame stride too small: " + std::to_string(frame.stride) + " < 4 * " +
                                std::to_string(w) + " = " + std::to_string(std::uint64_t{w} * 4));
  }
  const FittedSize fit = fit_to_encoder(w, h);
  if (fit.width == 0 || fit.height == 0) {
    return AgentError::internal("openh264 requires even dimensions, got " + std::to_string(w) + "x" +
                                std::to_string(h));
  }

  const std::size_t luma = std::size_t{fit.width} * fit.height;
  i420_.resize(luma + 2 * (luma / 4));
  // As many hands for the conversion as the library has for the slices.
  const std::uint32_t helpers = encoder_slices(fit.height) - 1;
  if (!converter_ || converter_->helpers() != helpers) converter_ = std::make_unique<I420Converter>(helpers);
  if (fit.factor == 1) {
    converter_->convert(frame.data.data(), fit.width, fit.height, frame.stride, i420_.data());
  } else {
    scaled_.resize(luma * 4);
    downscale_bgra(frame.data.data(), fit.width, fit.height, frame.stride, fit.factor, scaled_.data());
    converter_->convert(scaled_.data(), fit.width, fit.height, fit.width * 4, i420_.data());
  }

  if (native_state_ != NativeState::Initialised || initialised_width_ != fit.width ||
      initialised_height_ != fit.height) {
    PELMOR_TRY(reinitialise(fit.width, fit.height));
  }

  SSourcePicture pic;
  std::memset(&pic, 0, sizeof pic);
  pic.iColorFormat = videoFormatI420;
  pic.iStride[0] = static_cast<int>(fit.width);
  pic.iStride[1] = pic.iStride[2] = static_cast<int>(fit.width / 2);
  pic.pData[0] = i420_.data();
  pic.pData[1] = i420_.data() + luma;
  pic.pData[2] = i420_.data() + luma + luma / 4;
  pic.iPicWidth = static_cast<int>(fit.width);
  pic.iPicHeight = static_cast<int>(fit.height);
  pic.uiTimeStamp = 0;
  SFrameBSInfo& bs = native_->bitstream;
  if (int rc = enc->EncodeFrame(&pic, &bs); rc != 0) return encode_error(rc);

  std::size_t total = 0;
  for (int l = 0; l < bs.iLayerNum; ++l) {
    const SLayerBSInfo& layer = bs.sLayerInfo[l];
    for (int n = 0; n < layer.iNalCount; ++n) total += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
  }
  std::vector<EncodedFrame> out;
  if (total == 0) return out;  // the library skipped the picture
  auto bytes = bitstreams_.acquire(total);
  std::uint8_t* dst = bytes->data();
  for (int l = 0; l < bs.iLayerNum; ++l) {
    const SLayerBSInfo& layer = bs.sLayerInfo[l];
    std::size_t offset = 0;
    for (int n = 0; n < layer.iNalCount; ++n) {
      const auto len = static_cast<std::size_t>(layer.pNalLengthInByte[n]);
      std::memcpy(dst, layer.pBsBuf + offset, len);
      dst += len;
      offset += len;
    }
  }
  const bool keyframe = bs.eFrameType == videoFrameTypeIDR || bs.eFrameType == videoFrameTypeI;
  out.push_back(EncodedFrame{std::move(bytes), frame.timestamp_us, keyframe});
  return out;
}

namespace {

// Puts the encoder behind the session's interface. The bodies await nothing, so an operation
// finishes on the thread that awaits it.
class OpenH264VideoEncoder final : public VideoEncoder {
 public:
  boost::asio::awaitable<Result<void>> configure(EncoderParams params) override {
    co_return encoder_.configure(params);
  }
  boost::asio::awaitable<Result<std::vector<EncodedFrame>>> encode(CapturedFrame frame, bool force_keyframe) override {
    co_return encoder_.encode(frame, force_keyframe);
  }
  // Nothing is held back between calls, since encode returns a picture's output at once, so there
  // is nothing to drain.
  boost::asio::awaitable<std::vector<EncodedFrame>> flush() override { co_return std::vector<EncodedFrame>{}; }

 private:
  OpenH264Encoder encoder_;
};

}  // namespace

std::unique_ptr<VideoEncoder> new_openh264_encoder() { return std::make_unique<OpenH264VideoEncoder>(); }

}  // namespace pelmor
