// The clipboard against a real Xvfb, with xclip as the other client.

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "clipboard.hpp"
#include "support/clipboard_fixture.hpp"
#include "support/selection_owners.hpp"

namespace pelmor {
namespace {

using testing::BackgroundProcess;
using testing::xclip_reads;
using testing::XvfbScreens;

using ClipboardX = testing::ClipboardSuite;

std::string big_text(std::size_t size) {
  std::string text;
  text.reserve(size);
  const std::string pattern = "çalışma ağacı 0123456789 ";
  while (text.size() < size) text += pattern;
  // Cut on a character boundary.
  while (text.size() > size || (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  text.pop_back();
  return text;
}

TEST_F(ClipboardX, ReadsWhatAnotherClientOffers) {
  {
    auto owner = xclip_owns("héllo \"wörld\"\n");
    EXPECT_EQ(get_text(), "héllo \"wörld\"\n");
  }
  {
    // Offered only as STRING: Latin-1, one character per byte.
    auto owner = xclip_owns("\xE7\xFC", "STRING");
    EXPECT_EQ(get_text(), "çü");
  }
  {
    auto owner = xclip_owns("ok\xFF\xFE", "UTF8_STRING");
    EXPECT_EQ(get_text(), std::nullopt) << "invalid UTF-8 is refused";
  }
  {
    // xclip sends anything above its request limit (just under 1 MiB) in INCR pieces.
    const std::string text = big_text(1024 * 1024 + 4096);
    auto owner = xclip_owns(text);
    const auto read = get_text();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->size(), text.size());
    EXPECT_TRUE(*read == text);
  }
}

TEST_F(ClipboardX, NoOwnerOrNoTextIsAbsent) {
  {
    // Owned by a window that then goes away: no owner at all.
    xcb_destroy_window(c_, testing::take_selection(c_, "CLIPBOARD"));
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    ASSERT_EQ(testing::selection_owner(c_, "CLIPBOARD"), XCB_WINDOW_NONE);
    EXPECT_EQ(get_text(), std::nullopt);
  }
  {
    // An owner offering an image only.
    auto owner = xclip_owns("\x89PNG\r\n", "image/png");
    EXPECT_EQ(get_text(), std::nullopt);
  }
}

TEST_F(ClipboardX, GivesUpAtTheFirstTargetTheOwnerDoesNotAnswer) {
  // A client that takes CLIPBOARD and never answers.
  xcb_connection_t* silent = xcb_connect(server_->name().c_str(), nullptr);
  testing::take_selection(silent, "CLIPBOARD");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get_text(), std::nullopt);
  // One target's wait (4 s), not one per target.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  xcb_disconnect(silent);
}

TEST_F(ClipboardX, OwnerServesTheTextUntilAnotherClientTakesOver) {
  ClipboardOwner owner;
  EXPECT_FALSE(owner.owns_selection());
  owner.set_text("from the viewer: ğüşiöç €");
  EXPECT_TRUE(owner.owns_selection());

  auto utf8 = xclip_reads("UTF8_STRING");
  EXPECT_EQ(utf8.exit_code, 0);
  EXPECT_EQ(utf8.out, "from the viewer: ğüşiöç €");
  // STRING is Latin-1; what Latin-1 lacks becomes '?'.
  EXPECT_EQ(xclip_reads("STRING").out, "from the viewer: ?\xFC?i\xF6\xE7 ?");
  const auto targets = xclip_reads("TARGETS").out;
  for (const char* t : {"TARGETS", "UTF8_STRING", "STRING"}) EXPECT_NE(targets.find(t), std::string::npos) << targets;
  EXPECT_EQ(get_text(), "from the viewer: ğüşiöç €") << "this process reads its own owner";

  // Still there later, and replaced by the next set_text.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(xclip_reads().out, "from the viewer: ğüşiöç €");
  owner.set_text("");
  EXPECT_EQ(xclip_reads().out, "");
  owner.set_text("second");
  EXPECT_EQ(xclip_reads().out, "second");

  {
    auto other = xclip_owns("someone else");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (owner.owns_selection() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(owner.owns_selection());
    EXPECT_EQ(xclip_reads().out, "someone else");
  }
  // Taking it back works as well.
  owner.set_text("mine again");
  EXPECT_EQ(xclip_reads().out, "mine again");
}

TEST_F(ClipboardX, OwnerSendsLargeTextsInPieces) {
  const std::string text = big_text(3 * 1024 * 1024);
  ClipboardOwner owner;
  owner.set_text(text);
  const auto read = xclip_reads();
  EXPECT_EQ(read.exit_code, 0);
  EXPECT_EQ(read.out.size(), text.size());
  EXPECT_TRUE(read.out == text);
  const auto own = get_text();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(*own == text);
}

TEST_F(ClipboardX, SessionEndWithoutManagerLeavesNoOwner) {
  {
    ClipboardOwner owner;
    owner.set_text("gone with the session");
  }
  EXPECT_EQ(testing::selection_owner(c_, "CLIPBOARD"), XCB_WINDOW_NONE);
  EXPECT_EQ(get_text(), std::nullopt);
}

// The other side of the clipboard-manager convention, as desktop clipboard managers implement it:
// owns CLIPBOARD_MANAGER; on SAVE_TARGETS it copies the UTF8_STRING text, takes CLIPBOARD and answers.
class FakeClipboardManager : public testing::SelectionClient {
 public:
  explicit FakeClipboardManager(const std::string& display) : SelectionClient(display) {
    manager_ = atom("CLIPBOARD_MANAGER");
    save_targets_ = atom("SAVE_TARGETS");
    property_ = atom("FAKE_MANAGER_DATA");
    own(manager_);
    start();
  }
  ~FakeClipboardManager() override { stop(); }
  std::atomic<int> saves{0};

 private:
  void handle(const xcb_generic_event_t& ev) override {
    if ((ev.response_type & 0x7f) != XCB_SELECTION_REQUEST) return;
    const auto req = *reinterpret_cast<const xcb_selection_request_event_t*>(&ev);
    if (req.selection == manager_ && req.target == save_targets_) {
      xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
      xcb_flush(c_);
      while (auto* n = wait_event()) {
        const bool done = (n->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
        free(n);
        if (done) break;
      }
      std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> p(
          xcb_get_property_reply(c_, xcb_get_property(c_, 1, window_, property_, XCB_ATOM_ANY, 0, 1 << 20), nullptr),
          &free);
      if (p) saved_.assign(static_cast<const char*>(xcb_get_property_value(p.get())), xcb_get_property_value_length(p.get()));
      xcb_set_selection_owner(c_, window_, clipboard_, XCB_CURRENT_TIME);
      // Counted before the answer: the owner may return, and the test look, as soon as it arrives.
      ++saves;
      reply(req, req.property);
    } else if (req.selection == clipboard_ && req.target == utf8_) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, req.requestor, req.property, utf8_, 8,
                          static_cast<std::uint32_t>(saved_.size()), saved_.data());
      reply(req, req.property);
    } else {
      reply(req, XCB_ATOM_NONE);
    }
  }

  xcb_atom_t manager_ = 0, save_targets_ = 0, property_ = 0;
  std::string saved_;
};

// A selection larger than the bound is not read whole: the transfer stops once it passes the bound,
// and one announced larger is not begun at all. The owner is none the worse for it.
TEST_F(ClipboardX, AReadBoundedInBytesStopsTheTransfer) {
  constexpr std::size_t kBound = 64 * 1024;
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kSize = 8 * 1024 * 1024;
  {
    // The owner announces only a lower bound (0): pieces come until the data passes the bound.
    testing::CountingIncrOwner owner(server_->name(), kSize, kPiece, 0);
    const ClipboardText read = get_text_within(kBound);
    EXPECT_TRUE(read.too_large);
    EXPECT_FALSE(read.text);
    EXPECT_EQ(owner.requests, 1) << "too large is an answer: no further target is tried";
    EXPECT_LE(owner.served, kBound + 2 * kPiece) << "of " << kSize;
    // Given the last result, the same selection is not asked for again.
    EXPECT_TRUE(get_text_within(kBound, &read).same_selection(read));
    EXPECT_EQ(owner.requests, 1);
  }
  {
    testing::CountingIncrOwner owner(server_->name(), kSize, kPiece, kSize);
    const ClipboardText read = get_text_within(kBound);
    EXPECT_TRUE(read.too_large);
    EXPECT_EQ(owner.served, 0u) << "announced larger than the bound: no piece is fetched";
  }
  {
    testing::CountingIncrOwner owner(server_->name(), kBound, kPiece, 0);
    const ClipboardText read = get_text_within(kBound);
    EXPECT_FALSE(read.too_large);
    ASSERT_TRUE(read.text);
    EXPECT_EQ(read.text->size(), kBound) << "exactly the bound is read";
  }
  {
    // xclip, with a text in one property (below its request limit): stopped at the bound; xclip still
    // serves the whole text afterwards, and a new owner is read anew.
    const std::string text = big_text(200 * 1024);
    auto owner = xclip_owns(text);
    const ClipboardText read = get_text_within(kBound);
    EXPECT_TRUE(read.too_large);
    EXPECT_FALSE(read.text);
    EXPECT_EQ(xclip_reads().out.size(), text.size());
    auto next = xclip_owns("small");
    EXPECT_EQ(get_text_within(kBound, &read).text, std::optional<std::string>("small"));
  }
}

TEST_F(ClipboardX, SessionEndHandsTheTextToTheClipboardManager) {
  FakeClipboardManager manager(server_->name());
  {
    ClipboardOwner owner;
    owner.set_text("kept after the session");
    EXPECT_EQ(manager.saves, 0) << "nothing is handed over while the session runs";
  }
  EXPECT_EQ(manager.saves, 1);
  EXPECT_EQ(xclip_reads().out, "kept after the session");
}

TEST_F(ClipboardX, NoHandoverOnceAnotherClientOwnsTheClipboard) {
  FakeClipboardManager manager(server_->name());
  {
    ClipboardOwner owner;
    owner.set_text("short-lived");
    auto other = xclip_owns("newer");
    while (owner.owns_selection()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(manager.saves, 0);
}

TEST(ClipboardNoDisplay, ReadAndWriteFailQuietly) {
  setenv("DISPLAY", ":nonexistent", 1);
  EXPECT_EQ(get_text(), std::nullopt);
  ClipboardOwner owner;
  owner.set_text("nowhere to go");
  EXPECT_FALSE(owner.owns_selection());
}

}  // namespace
}  // namespace pelmor
