/*
 * Checks how the web service finds its front end and answers requests for pages and files. Pure
 * helpers are tested first: content types, recognising an index page, and the order of candidate
 * folders. The fixture then builds a real folder with files and links and sends paths through
 * serve_fallback, with the folder present and without it. The last test covers the script that is
 * inserted into the index before it is served.
 */
#include "web/web_assets.hpp"
#include "web/web_pages.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace velto::web {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders as needed. The stream is a temporary, so the file is flushed and closed
// before the function returns, and binary mode keeps the bytes exact.
void web_test_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Carries the root element and the module script that mark a front end index, and a closing head
// tag for the script injection to find.
constexpr const char* kIndex = R"(<html><head><title>t</title></head><body><div id="root"></div><script type="module" src="/assets/app.js"></script></body></html>)";

TEST(WebAssets, ContentTypes) {
  // Only the extension of the last path component counts, in any letter case. So dir.js/file and
  // .bashrc have none, and they get the same generic type as an unlisted extension such as .htm.
  const std::pair<const char*, const char*> cases[] = {
      {"assets/app.js", "application/javascript; charset=utf-8"},
      {"x.MJS", "application/javascript; charset=utf-8"},
      {"assets/Logo.SVG", "image/svg+xml"},
      {"a/b.css", "text/css; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"f.jpeg", "image/jpeg"},
      {"page.htm", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for_path(path), type) << path;
}

TEST(WebAssets, FrontendIndexRecognition) {
  testing::TempDir dir;
  // An index needs the root element, in either quote style, plus either a module script or a
  // script under /assets/. The fourth case has the element but neither kind of script; the fifth
  // has the script but another element id.
  const std::pair<const char*, bool> cases[] = {
      {R"(<div id="root"></div><script src="/assets/a.js"></script>)", true},
      {R"(<div id='root'></div><script type='module'></script>)", true},
      {R"(<div id="root"></div><script type="module"></script>)", true},
      {R"(<div id="root"></div><script src="main.js"></script>)", false},
      {R"(<div id="app"></div><script type="module"></script>)", false},
  };
  int n = 0;
  for (const auto& [html, ok] : cases) {
    auto d = dir / ("c" + std::to_string(n++));
    web_test_write(d / "index.html", html);
    EXPECT_EQ(is_frontend_index(d), ok) << html;
  }
  EXPECT_FALSE(is_frontend_index(dir / "missing"));
  // Both marks are present here, so the refusal comes from the byte 0xFF, which never occurs in
  // valid UTF-8.
  web_test_write(dir / "bad" / "index.html", std::string("<div id=\"root\" type=\"module\">\xff</div>"));
  EXPECT_FALSE(is_frontend_index(dir / "bad"));
}

TEST(WebAssets, CandidateOrder) {
  std::vector<fs::path> out;
  web_assets_dir_candidates("/base", out);
  // The comparison is ordered and paths compare as text, so /base/../dist must come back
  // unnormalised and in second place.
  std::vector<fs::path> want{"/base/dist",      "/base/../dist", "/base/resources", "/base/resources/dist",
                             "/base/Resources", "/base/Resources/dist"};
  EXPECT_EQ(out, want);
}

// Gives each test a fresh front end folder and a second folder outside it. Two links lead from the
// first into the second, one to a file and one to the folder, so a served "secret" would show that
// a link was followed.
class WebFallback : public ::testing::Test {
 protected:
  void SetUp() override {
    web_test_write(dir.path() / "index.html", kIndex);
    web_test_write(dir.path() / "assets" / "app.js", "console.log(1)");
    web_test_write(dir.path() / "assets" / "Logo.SVG", "<svg/>");
    web_test_write(dir.path() / "favicon.ico", "ICO");
    // The percent sign is part of the name on disk: a request for /a%20b.txt must find it without
    // any decoding.
    web_test_write(dir.path() / "a%20b.txt", "escaped");
    web_test_write(outside.path() / "secret.txt", "secret");
    fs::create_symlink(outside.path() / "secret.txt", dir.path() / "assets" / "leak.txt");
    fs::create_directory_symlink(outside.path(), dir.path() / "out");
    root = dir.path();
  }
  testing::TempDir dir, outside;
  std::optional<fs::path> root;
};

TEST_F(WebFallback, PathsAndFiles) {
  struct Case {
    const char* path;
    unsigned status;
    const char* type;
    const char* body;  // exact body, or nullptr for "the index with the script"
  };
  // A path with no matching file gets the index if it looks like a page route, and 404 if it looks
  // like a file, as /missing.png does. Paths under /app get the index even with an extension, as
  // /app/main.js shows. Climbing paths, drive letters and backslash shares are refused with 400.
  const Case cases[] = {
      {"/assets/app.js", 200, "application/javascript; charset=utf-8", "console.log(1)"},
      {"/assets/Logo.SVG", 200, "image/svg+xml", "<svg/>"},
      {"/assets/favicon.ico", 200, "image/x-icon", "ICO"},  // found at the top level
      {"/a%20b.txt", 200, "text/plain; charset=utf-8", "escaped"},
      {"/./index.html", 200, "text/html; charset=utf-8", kIndex},  // a plain file, no script
      {"/missing.png", 404, "text/plain; charset=utf-8", "not found"},
      {"/../x", 400, "text/plain; charset=utf-8", "invalid path"},
      {"/a/../../x", 400, "text/plain; charset=utf-8", "invalid path"},
      {"/C:/x", 400, "text/plain; charset=utf-8", "invalid path"},
      {"/\\\\server\\share\\x", 400, "text/plain; charset=utf-8", "invalid path"},
      // Links are refused, whether the file or a folder on the way is one.
      {"/assets/leak.txt", 404, "text/plain; charset=utf-8", "not found"},
      {"/out/secret.txt", 404, "text/plain; charset=utf-8", "not found"},
      {"/settings/general", 200, "text/html; charset=utf-8", nullptr},
      {"/app/main.js", 200, "text/html; charset=utf-8", nullptr},
      {"/app", 200, "text/html; charset=utf-8", nullptr},
  };
  for (const auto& c : cases) {
    auto r = serve_fallback(root, c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.path;
    } else {
      // In kIndex a title, not a script, stands right before the closing head tag, so this
      // sequence can only come from the injection.
      EXPECT_NE(r.body.find("</script></head>"), std::string::npos) << c.path;
      EXPECT_NE(r.body.find("__TOVIX_WEB_SERVICE__"), std::string::npos) << c.path;
    }
  }
  // Repeated leading slashes select the same built-in pages as a single one would.
  EXPECT_EQ(serve_fallback(root, "//login").body, render_login_page());
  EXPECT_EQ(serve_fallback(root, "//").body, root_page());
  EXPECT_EQ(serve_fallback(root, "/welcome").body, render_redirect_page());
}

TEST_F(WebFallback, WithoutFolderOrIndex) {
  // With no folder configured, page routes get an explanatory page, while a path with an extension
  // still gets a plain 404.
  EXPECT_EQ(serve_fallback(std::nullopt, "/settings").body, assets_missing_page());
  EXPECT_EQ(serve_fallback(std::nullopt, "/app/x").body, assets_missing_page());
  EXPECT_EQ(serve_fallback(std::nullopt, "/x.js").status, 404u);

  // The folder is still configured but its index is gone, which is a server error. Only the start
  // of the message is compared, since the reason after the colon comes from the system.
  fs::remove(dir.path() / "index.html");
  auto r = serve_app_index(root);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body.rfind("failed to read web index at " + (dir.path() / "index.html").string() + ": ", 0), 0u)
      << r.body;
}

TEST(WebAssets, ScriptInjection) {
  auto with_head = inject_bridge_script("<head></head><body></head>");
  EXPECT_EQ(with_head.find("<head><script>"), 0u);
  // The last 20 characters are everything from the first closing head tag on, so the script went
  // in before that one and the second stayed untouched.
  EXPECT_EQ(with_head.substr(with_head.size() - 20), "</head><body></head>");
  // Without a closing head tag the script is appended at the very end.
  auto without = inject_bridge_script("<body>x</body>");
  EXPECT_EQ(without.find("<body>x</body><script>"), 0u);
  EXPECT_EQ(without.substr(without.size() - 9), "</script>");
  auto script = render_bridge_script();
  EXPECT_EQ(script.find("__VELTO_"), std::string::npos);
  EXPECT_NE(script.find("var storageKey = \"velto_web_token\";"), std::string::npos);
  // An HTML parser ends an inline script at the first such sequence, even inside a string, and
  // would show the rest as page text.
  EXPECT_EQ(script.find("</script"), std::string::npos);
}

}  // namespace
}  // namespace velto::web
