// Folder listings kept by change notifications: after every kind of change a
// kept listing equals a fresh one, and a folder that cannot be watched, or a
// queue that overflowed, falls back to a fresh look.

#include "platform/kept_answers.hpp"
#include "platform/watched_folders.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velto::platform::FolderEvent;
using velto::platform::KeptAnswers;
using velto::platform::ListingTrail;
using velto::platform::FolderNotifier;
using velto::platform::WatchedFolders;

// The real notifier, with a hook that loses events (as an overflowing queue
// does) and one that queues an overflow.
class HookedNotifier : public FolderNotifier {
 public:
  HookedNotifier() : real_(velto::platform::make_inotify_notifier()) {}
  int add(const std::string& folder) override { return refuse_ ? -1 : real_->add(folder); }
  void remove(int watch) override { real_->remove(watch); }
  void read(std::vector<FolderEvent>& out) override {
    std::vector<FolderEvent> events;
    real_->read(events);
    if (!lose_) out.insert(out.end(), events.begin(), events.end());
    if (overflow_) out.push_back(FolderEvent{-1, IN_Q_OVERFLOW, {}});
    overflow_ = false;
  }
  bool refuse_ = false, lose_ = false, overflow_ = false;

 private:
  std::unique_ptr<FolderNotifier> real_;
};

void wf_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// What tells one version of a listing from another.
std::string wf_describe(const velto::platform::FolderListing* l) {
  if (!l) return "(none)";
  std::string out;
  for (const auto& e : l->entries)
    out += e.name + " " + std::to_string(e.st.st_size) + " " + std::to_string(e.st.st_ino) + " " +
           std::to_string(e.st.st_mtim.tv_sec) + "." + std::to_string(e.st.st_mtim.tv_nsec) + " " +
           std::to_string(e.st.st_mode) + "\n";
  return out;
}

std::string wf_fresh(const fs::path& folder) {
  WatchedFolders fresh(nullptr);
  return wf_describe(fresh.list(folder.native()).get());
}

std::string wf_kept(WatchedFolders& w, const fs::path& folder) {
  return wf_describe(w.list(folder.native()).get());
}

TEST(WatchedFolders, AKeptListingEqualsAFreshOneAfterEveryKindOfChange) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  const fs::path sub = top / "sub";
  wf_write(top / "a.jsonl", "one\n");
  wf_write(top / "b.jsonl", "two\n");
  wf_write(sub / "c.jsonl", "three\n");
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"new file", [&] { wf_write(top / "d.jsonl", "four\n"); }},
      {"grown file", [&] { std::ofstream(top / "a.jsonl", std::ios::app) << "more\n"; }},
      {"rewritten file",
       [&] {
         wf_write(top / "b.jsonl", "owt\n");
         struct timespec times[2] = {{1, 0}, {1, 0}};  // a time of its own, so the state shows it
         ::utimensat(AT_FDCWD, (top / "b.jsonl").c_str(), times, 0);
       }},
      {"renamed file", [&] { fs::rename(top / "d.jsonl", top / "e.jsonl"); }},
      {"replaced by a rename", [&] {
         wf_write(top / "tmp", "new a\n");
         fs::rename(top / "tmp", top / "a.jsonl");
       }},
      {"removed file", [&] { fs::remove(top / "e.jsonl"); }},
      {"removed and re-created folder",
       [&] {
         fs::remove_all(sub);
         wf_write(sub / "c.jsonl", "three again\n");
         wf_write(sub / "f.jsonl", "five\n");
       }},
      {"folder renamed away and another put in its place",
       [&] {
         fs::rename(sub, top / "old");
         wf_write(sub / "g.jsonl", "six\n");
       }},
      // Changes of a file's attributes alone: no name is added or written.
      {"times alone changed (touch -m)",
       [&] {
         struct timespec times[2] = {{UTIME_OMIT, UTIME_OMIT}, {1234567, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (top / "b.jsonl").c_str(), times, 0), 0);
       }},
      {"times taken from another file (touch -r)",
       [&] {
         struct stat ref {};
         ASSERT_EQ(::stat((top / "b.jsonl").c_str(), &ref), 0);
         struct timespec times[2] = {ref.st_atim, ref.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, (sub / "g.jsonl").c_str(), times, 0), 0);
       }},
      {"permissions alone changed (chmod)", [&] { fs::permissions(top / "b.jsonl", fs::perms::owner_read); }},
  };
  WatchedFolders watched(velto::platform::make_inotify_notifier(), [](const std::string&) { return true; });
  ASSERT_EQ(wf_kept(watched, top), wf_fresh(top));
  ASSERT_EQ(wf_kept(watched, sub), wf_fresh(sub));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    EXPECT_EQ(wf_kept(watched, top), wf_fresh(top));
    EXPECT_EQ(wf_kept(watched, sub), wf_fresh(sub));
    // Unchanged, each is answered with the listing kept.
    for (const fs::path& folder : {top, sub}) {
      const auto kept = watched.list(folder.native());
      EXPECT_EQ(watched.list(folder.native()), kept);
      EXPECT_EQ(wf_describe(kept.get()), wf_fresh(folder));
    }
  }
  // A folder seen from a second path (a link) is the same folder.
  fs::create_directory_symlink(sub, top / "link");
  EXPECT_EQ(wf_kept(watched, top / "link"), wf_fresh(sub));
  wf_write(sub / "h.jsonl", "seven\n");
  EXPECT_EQ(wf_kept(watched, top / "link"), wf_fresh(sub));
  EXPECT_EQ(wf_kept(watched, sub), wf_fresh(sub));
}

TEST(WatchedFolders, WithoutAWatchOrAfterAnOverflowTheFolderIsLookedAtAfresh) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  wf_write(top / "a.jsonl", "one\n");
  struct Case {
    const char* name;
    bool refuse;     // the watch cannot be added (limit reached)
    bool watchable;  // the file system reports changes
  };
  for (const Case& c : {Case{"watch refused", true, true}, Case{"file system without notifications", false, false}}) {
    SCOPED_TRACE(c.name);
    auto hooked = std::make_unique<HookedNotifier>();
    hooked->refuse_ = c.refuse;
    const bool watchable = c.watchable;
    WatchedFolders w(std::move(hooked), [watchable](const std::string&) { return watchable; });
    for (int i = 0; i < 3; ++i) {
      wf_write(top / ("n" + std::to_string(i)), "x");
      EXPECT_EQ(wf_kept(w, top), wf_fresh(top));
    }
  }

  // Events lost: the kept listing is behind until the overflow says so.
  auto hooked = std::make_unique<HookedNotifier>();
  HookedNotifier* hook = hooked.get();
  WatchedFolders w(std::move(hooked), [](const std::string&) { return true; });
  ASSERT_EQ(wf_kept(w, top), wf_fresh(top));
  hook->lose_ = true;
  wf_write(top / "lost.jsonl", "unseen\n");
  EXPECT_NE(wf_kept(w, top), wf_fresh(top));
  hook->lose_ = false;
  hook->overflow_ = true;
  EXPECT_EQ(wf_kept(w, top), wf_fresh(top));
}

// A folder whose changes notifications cannot tell is checked at every look,
// which costs far more over a large history: the daemon says so once, with
// the cause, and the listings stay right.
TEST(WatchedFolders, AFolderListedWithoutNotificationsIsToldOnceWithTheCause) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  wf_write(top / "a.jsonl", "one\n");
  // A notifier whose watches are refused as at the watch limit.
  class Refusing : public HookedNotifier {
   public:
    int add(const std::string&) override {
      errno = ENOSPC;
      return -1;
    }
  };
  struct Case {
    const char* name;
    std::function<std::unique_ptr<WatchedFolders>()> make;
    const char* cause;
  };
  const Case cases[] = {
      {"watch limit reached",
       [] { return std::make_unique<WatchedFolders>(std::make_unique<Refusing>(), [](const std::string&) { return true; }); },
       "fs.inotify.max_user_watches"},
      {"file system without notifications",
       [] {
         return std::make_unique<WatchedFolders>(std::make_unique<HookedNotifier>(),
                                                 [](const std::string&) { return false; });
       },
       "does not report every change"},
      {"no inotify instance",
       [] {
         auto w = std::make_unique<WatchedFolders>(nullptr, [](const std::string&) { return true; });
         w->ask_for_notifier([]() -> std::unique_ptr<FolderNotifier> { return nullptr; });
         return w;
       },
       "no inotify instance could be had"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = c.make();
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      wf_write(top / ("n" + std::to_string(i)), "x");
      EXPECT_EQ(wf_kept(*w, top), wf_fresh(top));
    }
    const std::string told = ::testing::internal::GetCapturedStderr();
    const std::string line = "[catalog] change notifications (inotify) unavailable for " + top.native();
    ASSERT_NE(told.find(line), std::string::npos) << told;
    EXPECT_EQ(told.find(line, told.find(line) + 1), std::string::npos) << "told more than once: " << told;
    EXPECT_NE(told.find(c.cause), std::string::npos) << told;
    EXPECT_NE(told.find("listings fall back to checking"), std::string::npos) << told;
  }
  // A watched folder is not told of, nor a folder that is not there (an
  // engine never used), whose file system is then unknown.
  WatchedFolders watched(std::make_unique<HookedNotifier>(), [](const std::string&) { return true; });
  WatchedFolders judged(std::make_unique<HookedNotifier>());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(wf_kept(watched, top), wf_fresh(top));
  EXPECT_EQ(wf_kept(judged, dir.path() / "missing"), wf_fresh(dir.path() / "missing"));
  EXPECT_FALSE(velto::platform::WatchedNames::instance().mark((dir.path() / "missing").native()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// No notifier at the first look (the process's inotify instances were used
// up): one is asked for again at later looks, and from then on an unchanged
// folder is answered with its kept listing and a change is still seen.
TEST(WatchedFolders, ANotifierThatCouldNotBeHadAtFirstIsAskedForAgain) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  wf_write(top / "a.jsonl", "one\n");
  WatchedFolders w(nullptr, [](const std::string&) { return true; });
  int asked = 0;
  w.ask_for_notifier([&asked]() -> std::unique_ptr<FolderNotifier> {
    return ++asked == 1 ? nullptr : velto::platform::make_inotify_notifier();
  });
  EXPECT_EQ(wf_kept(w, top), wf_fresh(top));  // unwatched: the instance could not be had
  EXPECT_EQ(wf_kept(w, top), wf_fresh(top));  // watched from this look on
  const auto kept = w.list(top.native());
  EXPECT_EQ(w.list(top.native()), kept);
  wf_write(top / "b.jsonl", "two\n");
  EXPECT_EQ(wf_kept(w, top), wf_fresh(top));
  EXPECT_GE(asked, 2);
}

// A folder whose ancestor is renamed away and made again gets no notification
// on its own watch: its path leads to another folder, which is listed.
TEST(WatchedFolders, AFolderWhoseAncestorIsReplacedIsListedAgain) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path home = dir.path() / "home";
  const fs::path sessions = home / "sessions";
  wf_write(sessions / "old.jsonl", "one\n");
  WatchedFolders w(velto::platform::make_inotify_notifier(), [](const std::string&) { return true; });
  ASSERT_EQ(wf_kept(w, sessions), wf_fresh(sessions));
  fs::rename(home, dir.path() / "home-before");
  wf_write(sessions / "new.jsonl", "two\n");
  EXPECT_EQ(wf_kept(w, sessions), wf_fresh(sessions));
  EXPECT_NE(wf_kept(w, sessions).find("new.jsonl"), std::string::npos);
  fs::remove_all(home);
  EXPECT_EQ(wf_kept(w, sessions), "(none)");
}

// What a computation looked at stays the same until a folder of it changes;
// a look that no listing vouches for (a link followed) is never kept.
TEST(WatchedFolders, AnAnswerIsKeptWhileEveryFolderItLookedAtIsUnchanged) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  const fs::path inner = top / "inner";
  wf_write(inner / "a.jsonl", "one\n");
  wf_write(dir.path() / "elsewhere" / "target", "t\n");
  WatchedFolders w(velto::platform::make_inotify_notifier(), [](const std::string&) { return true; });
  auto* before = WatchedFolders::use_instance(&w);

  int runs = 0;
  std::vector<std::string> looked_at;
  KeptAnswers<std::string> kept;
  auto answer = [&](const std::string& key) {
    return *kept.get(
        key,
        [&] {
          ++runs;
          std::string out;
          for (const auto& f : looked_at)
            if (auto l = w.list(f)) out += wf_describe(l.get());
          (void)w.state((top / "link").native(), true);
          return out;
        },
        [](const std::string&) { return true; });
  };
  looked_at = {top.native(), inner.native()};
  const std::string first = answer("k");
  EXPECT_EQ(answer("k"), first);
  EXPECT_EQ(runs, 1);

  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"a file written in a folder looked at", [&] { wf_write(inner / "a.jsonl", "two\n"); }},
      {"a new file", [&] { wf_write(inner / "b.jsonl", "x"); }},
      {"a folder looked at removed", [&] { fs::remove_all(inner); }},
      {"a folder looked at made again", [&] { wf_write(inner / "c.jsonl", "y"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before_runs = runs;
    c.change();
    answer("k");
    EXPECT_EQ(runs, before_runs + 1);
    answer("k");
    EXPECT_EQ(runs, before_runs + 1);
  }
  // A change outside every folder looked at keeps the answer.
  wf_write(dir.path() / "elsewhere" / "other", "z");
  answer("k");
  EXPECT_EQ(runs, 5);

  // An answer that used a kept answer keeps what that one looked at.
  KeptAnswers<std::string> outer;
  int outer_runs = 0;
  auto outer_answer = [&] {
    return *outer.get(
        "o",
        [&] {
          ++outer_runs;
          return answer("k") + "!";
        },
        [](const std::string&) { return true; });
  };
  outer_answer();
  outer_answer();
  EXPECT_EQ(outer_runs, 1);
  wf_write(inner / "d.jsonl", "w");
  outer_answer();
  EXPECT_EQ(outer_runs, 2);

  // Through a link: looked at directly, so never kept.
  fs::create_symlink(dir.path() / "elsewhere" / "target", top / "link");
  answer("k");
  const int with_link = runs;
  answer("k");
  answer("k");
  EXPECT_EQ(runs, with_link + 2);
  ListingTrail trail;
  {
    ListingTrail::Scope scope(&trail);
    (void)w.state((top / "link").native(), true);
  }
  EXPECT_TRUE(trail.tainted());
  EXPECT_FALSE(w.unchanged(trail));
  WatchedFolders::use_instance(before);
}

// An answer that no longer stands is let go before the new one is made (a
// large listing is never twice in memory while it is made again), in each
// variant of a key; a caller still holding it keeps it as it was.
TEST(WatchedFolders, AnAnswerThatNoLongerStandsIsLetGoBeforeTheNewOneIsMade) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path top = dir.path() / "top";
  wf_write(top / "a.jsonl", "one\n");
  WatchedFolders w(velto::platform::make_inotify_notifier(), [](const std::string&) { return true; });
  auto* before = WatchedFolders::use_instance(&w);

  KeptAnswers<std::string> kept;
  std::weak_ptr<const std::string> old;
  std::vector<bool> old_gone_while_made;
  auto answer = [&](const std::string& variant) {
    return kept.get_variant(
        "k", variant,
        [&] {
          old_gone_while_made.push_back(old.expired());
          auto l = w.list(top.native());
          return l ? wf_describe(l.get()) : std::string("(none)");
        },
        [](const std::string&) { return true; });
  };
  for (const std::string variant : {"51", "101"}) {
    SCOPED_TRACE(variant);
    old_gone_while_made.clear();
    auto first = answer(variant);
    old = first;
    EXPECT_EQ(answer(variant), first);  // kept: not made again
    first.reset();
    wf_write(top / ("b" + variant + ".jsonl"), "x");
    auto second = answer(variant);
    ASSERT_EQ(old_gone_while_made.size(), 2u);
    EXPECT_TRUE(old_gone_while_made[1]) << "the answer that no longer stood was held while the new one was made";
    EXPECT_NE(second->find("b" + variant), std::string::npos);
    EXPECT_EQ(answer(variant), second);  // the new one is kept

    // Held by a caller: it stays as it was handed out.
    old = second;
    const std::string held_text = *second;
    wf_write(top / ("c" + variant + ".jsonl"), "y");
    auto third = answer(variant);
    EXPECT_EQ(*second, held_text);
    EXPECT_NE(*third, held_text);
  }
  WatchedFolders::use_instance(before);
}

// A trail found unchanged is known so, without a look at its folders, only
// while nothing could have changed them: what no notification tells is still
// seen, an ancestor replaced (no watched parent vouches for the path) at the
// next look, a change whose notification was lost once its listing is old.
TEST(WatchedFolders, ATrailKnownUnchangedStillSeesWhatNoNotificationTells) {
  velto::testing::TempDir dir("velto-watched");
  const fs::path home = dir.path() / "home";
  const fs::path sessions = home / "sessions";
  wf_write(sessions / "old.jsonl", "one\n");
  auto hooked = std::make_unique<HookedNotifier>();
  HookedNotifier* hook = hooked.get();
  WatchedFolders w(std::move(hooked), [](const std::string&) { return true; });
  auto trail_of = [&] {
    auto trail = std::make_shared<ListingTrail>();
    ListingTrail::Scope scope(trail.get());
    EXPECT_TRUE(w.list(sessions.native()));
    return trail;
  };
  auto trail = trail_of();
  EXPECT_TRUE(w.unchanged(*trail));
  EXPECT_TRUE(w.unchanged(*trail));  // known unchanged now
  fs::rename(home, dir.path() / "home-before");
  wf_write(sessions / "new.jsonl", "two\n");
  EXPECT_FALSE(w.unchanged(*trail)) << "the ancestor replaced";

  w.set_listing_lifetime(std::chrono::milliseconds(300));
  trail = trail_of();
  EXPECT_TRUE(w.unchanged(*trail));
  EXPECT_TRUE(w.unchanged(*trail));
  hook->lose_ = true;
  wf_write(sessions / "lost.jsonl", "unseen\n");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.unchanged(*trail) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(w.unchanged(*trail)) << "a change whose notification was lost, once the listing is old";
}

}  // namespace
