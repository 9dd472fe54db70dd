// The small pieces under the bridge: poisoned locks, the elastic pool, thread names, content
// negotiation, MIME types and the Downloads folder lookup.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "host/assets.h"
#include "host/elastic_pool.h"
#include "base/guarded.h"
#include "base/paths.h"
#include "base/thread_name.h"

namespace orx {
namespace {

TEST(Guarded, AnExceptionInsideAHolderPoisonsTheLock) {
  base::Guarded<int> value;
  *value.lock() = 5;
  EXPECT_FALSE(value.poisoned());
  EXPECT_THROW(
      {
        auto held = value.lock();
        *held = 6;
        throw std::runtime_error("failed halfway");
      },
      std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.lock_unless_poisoned().has_value());
  try {
    value.lock();
    FAIL() << "a poisoned lock must not be handed out";
  } catch (const base::PoisonedLock& e) {
    EXPECT_STREQ(e.what(), "poisoned lock: another task failed inside");
  }
}

TEST(Guarded, AHolderCreatedDuringUnwindingOnlyPoisonsForItsOwnFailure) {
  base::Guarded<int> value;
  struct Cleanup {
    base::Guarded<int>& v;
    ~Cleanup() { *v.lock() += 1; }  // runs while another exception unwinds, and itself succeeds
  };
  try {
    Cleanup cleanup{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {}
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock(), 1);
}

TEST(ElasticPool, ALongTaskDoesNotHoldUpAShortOne) {
  host::ElasticPool pool({"test-pool", 8, std::chrono::milliseconds(200)});
  std::promise<void> release;
  auto released = release.get_future().share();
  pool.submit([released] { released.wait(); });
  std::promise<void> short_done;
  pool.submit([&] { short_done.set_value(); });
  // The short task runs although the first worker is still blocked.
  EXPECT_EQ(short_done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  release.set_value();
}

TEST(ElasticPool, ShutdownRunsQueuedTasksAndRefusesNewOnes) {
  std::atomic<int> ran{0};
  host::ElasticPool pool({"test-pool", 1, std::chrono::milliseconds(200)});
  for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
  pool.shutdown();
  EXPECT_EQ(ran.load(), 20);
  EXPECT_FALSE(pool.submit([&] { ++ran; }));
}

TEST(ElasticPool, APanickingTaskDoesNotKillTheWorker) {
  host::ElasticPool pool({"test-pool", 1, std::chrono::milliseconds(200)});
  pool.submit([] { throw std::runtime_error("boom"); });
  std::promise<void> after;
  pool.submit([&] { after.set_value(); });
  EXPECT_EQ(after.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ThreadName, KernelNamesAreCutTo15BytesOnACharacterBoundary) {
  struct Case {
    std::string full, kernel;
  };
  for (const auto& c : std::vector<Case>{
           {"sdk-apartment", "sdk-apartment"},
           {"orx-strict-frameset", "orx-strict-fram"},
           {"123456789012345", "123456789012345"},
           {"12345678901234\xC3\xA9", "12345678901234"},  // "é" would straddle byte 15
           {"", ""},
       }) {
    EXPECT_EQ(base::kernel_thread_name(c.full), c.kernel) << c.full;
  }
  std::thread([] {
    base::set_current_thread_name("orx-strict-frameset");
    EXPECT_EQ(base::current_thread_name(), "orx-strict-frameset");
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "orx-strict-fram");
  }).join();
}

TEST(ContentNegotiation, AcceptEncodingDecidesBrotli) {
  struct Case {
    std::string header;
    bool br;
  };
  for (const auto& c : std::vector<Case>{
           {"br", true},
           {"gzip, deflate, br", true},
           {"gzip, deflate, br, zstd", true},
           {"BR;q=0.5", true},
           {"br;q=0", false},
           {"br; q=0.000", false},
           {"gzip", false},
           {"", false},
           {"*", true},
           {"*;q=0", false},
           {"br;q=0, *", false},
           {"brotli", false},
       }) {
    EXPECT_EQ(host::accepts_brotli(c.header), c.br) << c.header;
  }
}

TEST(ContentNegotiation, MimeTypesByExtension) {
  EXPECT_EQ(host::mime_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(host::mime_type_for("/assets/corvel-y142XOrB.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(host::mime_type_for("/assets/styles.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(host::mime_type_for("/a.worker.wasm"), "application/wasm");
  EXPECT_EQ(host::mime_type_for("/noext"), "application/octet-stream");
}

TEST(Paths, DownloadsFolderFromUserDirs) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  for (const auto& c : std::vector<Case>{
           {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
           {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n",
            "/home/u/Téléchargements"},
           {"XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
           {"XDG_DOWNLOAD_DIR=\"$HOME/My\\\"Files\"\n", "/home/u/My\"Files"},
           {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", std::nullopt},  // the home folder itself disables it
           {"XDG_DOWNLOAD_DIR=\"relative\"\n", std::nullopt},
           {"XDG_DOWNLOAD_DIR=$HOME/unquoted\n", std::nullopt},
           {"XDG_DOWNLOAD_DIR=\"$HOMEX/x\"\n", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = base::parse_user_dirs_download(c.text, "/home/u");
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(got->string(), *c.expected) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

}  // namespace
}  // namespace orx