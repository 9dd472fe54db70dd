// The window's navigation rule: only the program's own origin, never a look-alike.
#include <gtest/gtest.h>

#include "host/window.h"

namespace orx::host {
namespace {

TEST(WindowPolicy, NavigationStaysOnTheProgramsOrigin) {
  const std::string origin = "http://127.0.0.1:47218";
  struct Case {
    std::string uri;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {"http://127.0.0.1:47218", true},
           {"http://127.0.0.1:47218/", true},
           {"http://127.0.0.1:47218/?token=abc", true},
           {"http://127.0.0.1:47218/mcap.html", true},
           {"http://127.0.0.1:47218?x=1", true},
           {"http://127.0.0.1:472180/", false},
           {"http://127.0.0.1:47218@evil.example/", false},
           {"http://127.0.0.1:47218.evil.example/", false},
           {"https://127.0.0.1:47218/", false},
           {"http://localhost:47218/", false},
           {"file:///etc/passwd", false},
           {"http://evil.example/", false},
           {"", false},
       }) {
    EXPECT_EQ(navigation_allowed(origin, c.uri), c.allowed) << c.uri;
  }
}

}  // namespace
}  // namespace orx::host