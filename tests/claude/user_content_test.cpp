// The user message of a stream-json turn: images and text, and the failure
// texts of references that cannot be attached.
#include "claude/turn.hpp"
#include "claude/user_content.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace cl = velto::claude;
using velto::claude::Json;

// Returns the content array of the built message. A failure is recorded with its text and yields a
// null value, so the caller's size check fails instead of an error being dereferenced.
Json content_of(const std::string& text, std::vector<std::string> images) {
  auto r = cl::build_claude_user_content(text, images);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? (*r)["message"]["content"] : Json();
}

TEST(ClaudeUserContent, BlocksInOrder) {
  // Blank text without images gives an empty array and no empty text block.
  EXPECT_EQ(content_of("  ", {}), Json::array());
  // Six references lead to only four image blocks, since the blank one and one more are dropped
  // without an error; the text comes last.
  auto c = content_of(" hi ", {" ", "data:image/jpeg;base64,aGVs\n bG8=", "https://x/y.png", "data:;base64,aGk=",
                                "data:image/svg+xml,aGk=", "data:nocomma"});
  ASSERT_EQ(c.size(), 5u);
  // The line break and the space inside the payload are removed: "aGVs\n bG8=" is sent as
  // "aGVsbG8=".
  EXPECT_EQ(c[0], Json::parse(R"({"source":{"data":"aGVsbG8=","media_type":"image/jpeg","type":"base64"},"type":"image"})"));
  EXPECT_EQ(c[1], Json::parse(R"({"source":{"type":"url","url":"https://x/y.png"},"type":"image"})"));
  EXPECT_EQ(c[2]["source"]["media_type"], "");
  EXPECT_EQ(c[3]["source"]["media_type"], "image/png");
  // Trimming only decides whether the text is blank; the block keeps the spaces around it.
  EXPECT_EQ(c[4], Json::parse(R"({"text":" hi ","type":"text"})"));
  // Keys come out in byte order.
  auto line = cl::build_claude_user_content("x", std::nullopt);
  // Comparing the dumped string pins the key order, which comparing Json values would not.
  EXPECT_EQ(line->dump(), R"({"message":{"content":[{"text":"x","type":"text"}],"role":"user"},"type":"user"})");
}

TEST(ClaudeUserContent, FilesAndFailures) {
  auto dir = std::filesystem::temp_directory_path() / ("velto-claude-img-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The eight bytes of the PNG signature are enough to pass as an image; the three bytes after
  // them need not be valid PNG data.
  std::ofstream(dir / "a b.PNG") << "\x89PNG\r\n\x1a\nabc";
  // The URL's %20 has to be decoded to find the file, and the upper-case extension still gives
  // image/png.
  auto c = content_of("", {"file://" + (dir / "a%20b.PNG").string()});
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0]["source"]["data"], "iVBORw0KGgphYmM=");
  EXPECT_EQ(c[0]["source"]["media_type"], "image/png");
  // All three references fail, and the error lists each reason in input order, joined by "; ",
  // instead of stopping at the first. "aGk" fails because its padding is missing.
  auto r = cl::build_claude_user_content("x", std::vector<std::string>{"data:image/png;base64,aGk", "data:image/png;base64, ",
                                                                       (dir / "missing.jpg").string()});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to attach image inputs for Claude: invalid data-url base64 payload (decode failed); "
                       "empty data-url base64 payload; " + (dir / "missing.jpg").string() + " (No such file or directory (os error 2))");
  // A FIFO named as an image fails at once instead of stalling the turn.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  // Nothing opens the write end of this pipe, so a plain blocking open for reading would wait
  // forever.
  auto fifo = cl::build_claude_user_content("x", std::vector<std::string>{(dir / "pipe.png").string()});
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error(), "Failed to attach image inputs for Claude: " + (dir / "pipe.png").string() +
                              " (not a regular file)");
  // Only an image is read: a text file, a key file, the daemon's own command
  // line or an empty file never reach the model.
  std::ofstream(dir / "notes.png") << "plain text";
  std::ofstream(dir / "id_key") << "-----BEGIN KEY-----";
  ::chmod((dir / "id_key").c_str(), 0600);
  std::ofstream(dir / "empty.png");
  // The content decides, not the name: notes.png has an image extension and is still refused. The
  // /proc file reports a size of 0 although reading it would return bytes, so it is refused as
  // empty.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {(dir / "notes.png").string(), "not an image file"},
      {(dir / "id_key").string(), "not an image file"},
      {"/proc/self/cmdline", "empty file"},
      {(dir / "empty.png").string(), "empty file"},
  };
  for (const auto& [path, why] : refused) {
    auto refusal = cl::build_claude_user_content("x", std::vector<std::string>{path});
    ASSERT_FALSE(refusal) << path;
    EXPECT_EQ(refusal.error(), "Failed to attach image inputs for Claude: " + path + " (" + why + ")");
  }
  std::filesystem::remove_all(dir);

  // The slash before a drive letter is dropped and localhost counts as no host, but any other host
  // becomes the start of a //server path. That includes "C:" when it stands where the host
  // belongs.
  EXPECT_EQ(cl::file_url_to_path("file:///C:/img/a%20b.png"), "C:/img/a b.png");
  EXPECT_EQ(cl::file_url_to_path("file://localhost/C:/img/x.png"), "C:/img/x.png");
  EXPECT_EQ(cl::file_url_to_path("file://server/share/x.png"), "//server/share/x.png");
  EXPECT_EQ(cl::file_url_to_path("file://C:/img/x.png"), "//C:/img/x.png");
  // A percent sign without two hex digits after it stays as it is.
  EXPECT_EQ(cl::file_url_to_path("file:///a%zz%4"), "/a%zz%4");
  EXPECT_EQ(cl::image_media_type("x.JPG"), "image/jpeg");
  EXPECT_EQ(cl::image_media_type("x.heic"), "image/png");
  // A name that is nothing but a dot and letters has no extension, so it gets the image/png
  // default like an unknown one.
  EXPECT_EQ(cl::image_media_type(".svg"), "image/png");
}

// A relative image path is the workspace's: read from there (never from the
// daemon's own folder), and refused when it leads out of the workspace,
// through ".." or through a link.
TEST(ClaudeUserContent, RelativePathsAreTheWorkspaces) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("velto-claude-rel-" + std::to_string(::getpid()));
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "img");
  const std::string png = "\x89PNG\r\n\x1a\nabc";
  std::ofstream(ws / "img" / "in.png") << png;
  // This image is valid but lies beside the workspace, so the references to it below are refused
  // for where they lead and not for their content.
  std::ofstream(dir / "out.png") << png;
  fs::create_symlink(dir / "out.png", ws / "link.png");
  // With this link "up/out.png" leaves the workspace without any ".." in its text, so checking the
  // path's text alone would let it through.
  fs::create_symlink(dir, ws / "up");
  // The second path has a ".." but ends inside the workspace, so ".." alone is no reason to
  // refuse. The three blocks below are the two images and the text.
  auto in = cl::build_claude_user_content("x", std::vector<std::string>{"img/in.png", "./img/../img/in.png"}, ws);
  ASSERT_TRUE(in) << in.error();
  ASSERT_EQ((*in)["message"]["content"].size(), 3u);
  EXPECT_EQ((*in)["message"]["content"][0]["source"]["data"], "iVBORw0KGgphYmM=");
  for (const std::string leaving : {"../out.png", "link.png", "up/out.png"}) {
    auto r = cl::build_claude_user_content("x", std::vector<std::string>{leaving}, ws);
    ASSERT_FALSE(r) << leaving;
    EXPECT_EQ(r.error(), "Failed to attach image inputs for Claude: " + leaving + " (relative path leaves the workspace)");
  }
  // The daemon's own working folder is never where a relative path is read.
  const fs::path was = fs::current_path();
  // From here "out.png" does exist relative to the process, so a lookup in the working folder
  // would succeed and show up as a missing error.
  fs::current_path(dir);
  auto elsewhere = cl::build_claude_user_content("x", std::vector<std::string>{"out.png"}, ws);
  // The working folder belongs to the whole process, so it is restored before the ASSERT, which
  // could leave the test early.
  fs::current_path(was);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), "Failed to attach image inputs for Claude: out.png (No such file or directory (os error 2))");
  fs::remove_all(dir);
}

TEST(ClaudeFailureTexts, SampleAndClassifiers) {
  // The sample is capped at 800 bytes: 795 leave room for 5 of the 10 added.
  std::string sample(795, 'a');
  cl::append_diagnostic_text(sample, "0123456789");
  EXPECT_EQ(sample.size(), 800u);
  // Two bytes of room cannot hold a four-byte character, so nothing is added rather than part of
  // it.
  std::string near(798, 'a');
  cl::append_diagnostic_text(near, "\xF0\x9F\x98\x80");
  EXPECT_EQ(near.size(), 798u);
  EXPECT_EQ(cl::claude_exit_diagnostics(1, "  only this \n", "sample", true, true, std::nullopt), "only this");
  // With nothing but blank output the text is built from the exit status and the settings. The
  // code -1 appears as its unsigned 32-bit value, 0xffffffff.
  EXPECT_EQ(cl::claude_exit_diagnostics(-1, "", "  ", false, false, std::string("default")),
            "Claude exited with status: exit code: 0xffffffff. Diagnostics: input_format=argv, "
            "include_hook_events=false, permission_mode=default. No stdout/stderr diagnostics were observed.");
  EXPECT_TRUE(cl::is_prompt_too_long("PROMPT IS TOO LONG"));
  EXPECT_FALSE(cl::is_prompt_too_long("the prompt was long"));
  // Marking a marked text again changes nothing, so several layers may each add the marker.
  EXPECT_EQ(cl::prompt_too_long_marker(cl::prompt_too_long_marker("x")), cl::prompt_too_long_marker("x"));
  EXPECT_EQ(cl::strip_prompt_too_long_marker("x"), "x");
  // Both the unknown-option wording, in any case, and this option's name are needed; each of the
  // two lines below lacks one of them.
  EXPECT_TRUE(cl::is_hook_events_unsupported("error: UNKNOWN option '--include-hook-events'"));
  EXPECT_FALSE(cl::is_hook_events_unsupported("unknown option --foo"));
  EXPECT_FALSE(cl::is_hook_events_unsupported("--include-hook-events given"));
}

}  // namespace
