// Agent instruction and configuration files in the workspace and global scopes.
#include "test_support.hpp"
#include "workspaces/agent_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

namespace velto::workspaces {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;
namespace fs = std::filesystem;

// A stand-in for the file text decoder: NUL bytes mean binary.
Result<std::string> plain_decoder(std::string_view bytes, std::string_view label) {
  // The label goes in front of the message, so a test can see which name was handed to the
  // decoder: "CLAUDE.md" gives "CLAUDE.md appears to be binary".
  if (bytes.find('\0') != std::string_view::npos) return err(std::string(label) + " appears to be binary");
  return std::string(bytes);
}

// Follows links, because it uses stat and not lstat: for a link it reports the mode of the target.
mode_t mode_of(const fs::path& p) {
  // The result of stat is not checked. With the zero fill a missing path reports mode 0, which
  // matches none of the modes expected below, so the test fails there.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Drops the file type and the set-id and sticky bits, so the result compares directly with octal
  // literals such as 0600.
  return st.st_mode & 0777;
}

// Runs the read with plain_decoder, so a test that uses this helper sees file bytes unchanged
// unless they hold a NUL.
Result<FileReadResponse> read(const fs::path& root, FileScope scope, FileKind kind) {
  return read_file_target(root, scope, kind, plain_decoder);
}

// Checks the rules alone, without touching the disk; the tests below check that reads and writes
// obey them.
TEST(AgentFiles, PolicyTable) {
  struct Case {
    FileScope scope;
    FileKind kind;
    const char* file;  // or the refusal
    const char* label;
    bool absent_root, create_root, outside_link;
  };
  // Global auth.json is the one row where a missing root reads as absent but is not created on
  // write. Only the two global instruction files may be links that lead outside; config.toml and
  // auth.json may not.
  const Case cases[] = {
      {FileScope::Workspace, FileKind::Agents, "AGENTS.md", "workspace root", false, false, false},
      {FileScope::Workspace, FileKind::Claude, "CLAUDE.md", "workspace root", false, false, false},
      {FileScope::Workspace, FileKind::Config, "config.toml is only supported for global scope", nullptr, false, false, false},
      {FileScope::Workspace, FileKind::Auth, "auth.json is only supported for global scope", nullptr, false, false, false},
      {FileScope::Global, FileKind::Agents, "AGENTS.md", "CODEX_HOME", true, true, true},
      {FileScope::Global, FileKind::Claude, "CLAUDE.md", "CODEX_HOME", true, true, true},
      {FileScope::Global, FileKind::Config, "config.toml", "CODEX_HOME", true, true, false},
      {FileScope::Global, FileKind::Auth, "auth.json", "CODEX_HOME", true, false, false},
  };
  for (const auto& c : cases) {
    auto p = file_target_policy(c.scope, c.kind);
    // A null label marks a refused pair. The policy holds an error then, so the loop must move on
    // before the fields are read through p.
    if (!c.label) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), c.file);
      continue;
    }
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p->file_name, c.file);
    EXPECT_EQ(p->root_label, c.label);
    // The file name is streamed because global rows share one label; without it a failed flag
    // would not show which row it came from.
    EXPECT_EQ(p->missing_root_reads_as_absent, c.absent_root) << c.file;
    EXPECT_EQ(p->create_root_on_write, c.create_root) << c.file;
    EXPECT_EQ(p->allow_outside_symlink, c.outside_link) << c.file;
  }
}

// Picks the root folder for a scope. The paths are made up and need not exist, so this step must
// not look at the disk.
TEST(AgentFiles, TargetFolder) {
  WorkspaceMap map;
  map["w1"] = WorkspaceEntry{.id = "w1", .name = "n", .path = "/work/w1"};
  const std::optional<fs::path> home = fs::path("/home/u/.codex");

  // Global scope ignores the workspace id: "nope" is not in the map and the Codex home still comes
  // back.
  EXPECT_EQ(*find_file_target(FileScope::Global, std::string("nope"), map, home), *home);
  EXPECT_EQ(find_file_target(FileScope::Global, std::nullopt, map, std::nullopt).error(),
            "Unable to resolve CODEX_HOME");
  // A missing id and an unknown id are different errors, and a known home does not stand in for
  // either of them.
  EXPECT_EQ(find_file_target(FileScope::Workspace, std::nullopt, map, home).error(), "workspaceId is required");
  // Ids are matched exactly: the leading space in " w1" is not trimmed, so the entry "w1" is not
  // found.
  EXPECT_EQ(find_file_target(FileScope::Workspace, std::string(" w1"), map, home).error(), "workspace not found");
  EXPECT_EQ(*find_file_target(FileScope::Workspace, std::string("w1"), map, home), fs::path("/work/w1"));
}

// The steps build on each other: home must be missing for the reads and the first auth write, and
// the config write then creates it.
TEST(AgentFiles, GlobalScopeWithoutCodexHomeFolder) {
  TempFolder dir;
  auto home = dir / "codex-home";
  for (auto kind : {FileKind::Agents, FileKind::Claude, FileKind::Config, FileKind::Auth}) {
    auto r = read(home, FileScope::Global, kind);
    ASSERT_TRUE(r.ok()) << r.error();
    // A default response stands for "no file", so a missing home looks the same to the caller as a
    // home without that file.
    EXPECT_EQ(*r, FileReadResponse{});
  }

  // Writing auth.json does not create the home, so resolving the missing root fails with ENOENT,
  // which is error 2.
  auto auth = write_file_target(home, FileScope::Global, FileKind::Auth, "{}");
  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error(), "Failed to resolve CODEX_HOME: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home));

  // Config may create the root. The new folder and the new file are open to their owner only.
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Config, "model = \"x\"\n").ok());
  EXPECT_EQ(mode_of(home), 0700u);
  EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
  EXPECT_EQ(read_text(home / "config.toml"), "model = \"x\"\n");

  // The same kind of write that failed above succeeds now, because the config write has made the
  // folder.
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Auth, "{\"token\":\"s\"}").ok());
  EXPECT_EQ(mode_of(home / "auth.json"), 0600u);
  auto back = read(home, FileScope::Global, FileKind::Auth);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (FileReadResponse{true, "{\"token\":\"s\"}", false}));
}

TEST(AgentFiles, WritesReplaceWholeFileAndKeepItsMode) {
  TempFolder dir;
  auto home = dir / "home";
  // The old text is 20 bytes and the new one 3, so a write that did not replace the whole file
  // would leave a tail of the old text behind "new".
  write_text(home / "config.toml", "old old old old old\n");
  ::chmod((home / "config.toml").c_str(), 0640);
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Config, "new").ok());
  EXPECT_EQ(read_text(home / "config.toml"), "new");
  // 0640 differs from the 0600 that a new global file gets, so this can pass only if the mode of
  // the old file was carried over.
  EXPECT_EQ(mode_of(home / "config.toml"), 0640u);
  // No temporary file is left beside it.
  int entries = 0;
  // The count must come before AGENTS.md is written below, or a second entry would be expected.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(home)) ++entries;
  EXPECT_EQ(entries, 1);

  // Mixes CRLF and LF, multi-byte characters, a tab and quotes, and has no final newline; any
  // conversion or added newline on the way through would break the equality.
  const std::string text = "line one\r\nünïcödé\n\ttabs and \"quotes\"";
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Agents, text).ok());
  EXPECT_EQ(read(home, FileScope::Global, FileKind::Agents)->content, text);
  // Writing an empty text keeps the file: it reads back as existing with empty content, which is
  // different from an absent file.
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Agents, "").ok());
  EXPECT_EQ(*read(home, FileScope::Global, FileKind::Agents), (FileReadResponse{true, "", false}));
}

// A workspace root is never created on demand, unlike the Codex home: both reading and writing
// fail when it is gone.
TEST(AgentFiles, WorkspaceRootMustExist) {
  TempFolder dir;
  auto ws = dir / "deleted";
  auto r = read(ws, FileScope::Workspace, FileKind::Agents);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to resolve workspace root: No such file or directory (os error 2)");
  auto w = write_file_target(ws, FileScope::Workspace, FileKind::Agents, "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Failed to resolve workspace root: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(ws));

  write_text(dir / "plain-file", "x");
  // The root path exists here, so it resolves, and the separate check for a folder has to refuse
  // it.
  auto not_dir = read(dir / "plain-file", FileScope::Workspace, FileKind::Agents);
  ASSERT_FALSE(not_dir.ok());
  EXPECT_EQ(not_dir.error(), "workspace root is not a directory");

  // With a real root, a missing file is a normal answer and not an error.
  auto missing = read(dir.path(), FileScope::Workspace, FileKind::Agents);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->exists);
  ASSERT_TRUE(write_file_target(dir.path(), FileScope::Workspace, FileKind::Agents, "# Agents").ok());
  // A new workspace file is readable by others, while new files in the Codex home get 0600.
  EXPECT_EQ(mode_of(dir / "AGENTS.md"), 0644u);
  EXPECT_EQ(read(dir.path(), FileScope::Workspace, FileKind::Agents)->content, "# Agents");
}

TEST(AgentFiles, LinksOutOfTheFolder) {
  TempFolder dir;
  auto home = dir / "home";
  auto ws = dir / "ws";
  fs::create_directories(home);
  fs::create_directories(ws);
  // Everything lives under one temporary folder, but "elsewhere" is beside home and ws and not
  // inside them, so links to it lead out of both.
  write_text(dir / "elsewhere/AGENTS.md", "shared agents");
  write_text(dir / "elsewhere/config.toml", "outside = true");
  fs::create_symlink(dir / "elsewhere/AGENTS.md", home / "AGENTS.md");
  fs::create_symlink(dir / "elsewhere/config.toml", home / "config.toml");
  // This link shares its target with home/AGENTS.md. The final look at that file therefore shows
  // whether the refused workspace write changed it.
  fs::create_symlink(dir / "elsewhere/AGENTS.md", ws / "AGENTS.md");

  // Global AGENTS.md may point elsewhere: read and written through the link.
  EXPECT_EQ(read(home, FileScope::Global, FileKind::Agents)->content, "shared agents");
  ASSERT_TRUE(write_file_target(home, FileScope::Global, FileKind::Agents, "edited").ok());
  // The new text must land in the target. Replacing the path itself would turn the link into a
  // regular file and leave the shared file stale.
  EXPECT_TRUE(fs::is_symlink(home / "AGENTS.md"));
  EXPECT_EQ(read_text(dir / "elsewhere/AGENTS.md"), "edited");

  // config.toml and workspace files may not.
  EXPECT_EQ(read(home, FileScope::Global, FileKind::Config).error(), "Invalid config.toml path");
  EXPECT_EQ(write_file_target(home, FileScope::Global, FileKind::Config, "x").error(), "Invalid config.toml path");
  // An error alone is not enough: the target must also be untouched, which shows that the refusal
  // came before any write.
  EXPECT_EQ(read_text(dir / "elsewhere/config.toml"), "outside = true");
  EXPECT_EQ(read(ws, FileScope::Workspace, FileKind::Agents).error(), "Invalid AGENTS.md path");
  EXPECT_EQ(write_file_target(ws, FileScope::Workspace, FileKind::Agents, "x").error(), "Invalid AGENTS.md path");
  EXPECT_EQ(read_text(dir / "elsewhere/AGENTS.md"), "edited");

  // A link that stays inside the folder is fine.
  write_text(ws / "docs/agents.md", "inside");
  // create_symlink fails when the name is taken, so the old link has to go first.
  fs::remove(ws / "AGENTS.md");
  // A relative link target is resolved from the folder that holds the link, so this one leads to
  // ws/docs/agents.md.
  fs::create_symlink("docs/agents.md", ws / "AGENTS.md");
  EXPECT_EQ(read(ws, FileScope::Workspace, FileKind::Agents)->content, "inside");
}

TEST(AgentFiles, DanglingLinkIsNeverWrittenThrough) {
  TempFolder dir;
  auto home = dir / "home";
  fs::create_directories(home);
  // The folder "outside" is not created, so neither link has a target, nor even a folder to create
  // one in.
  fs::create_symlink(dir / "outside/config.toml", home / "config.toml");
  fs::create_symlink(dir / "outside/auth.json", home / "auth.json");
  // A read treats a dangling link like a missing file, while a write reports an error. Creating
  // the file through the link would place it outside the home.
  EXPECT_FALSE(read(home, FileScope::Global, FileKind::Config)->exists);
  auto w = write_file_target(home, FileScope::Global, FileKind::Config, "x");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "Failed to resolve config.toml: No such file or directory (os error 2)");
  auto a = write_file_target(home, FileScope::Global, FileKind::Auth, "{}");
  ASSERT_FALSE(a.ok());
  // Checks the parent folder and not just the two files, so a write that made the folder before
  // failing would also be caught.
  EXPECT_FALSE(fs::exists(dir / "outside"));
}

TEST(AgentFiles, OnlyRegularFilesAreRead) {
  TempFolder dir;
  // A folder takes the name of the file. It exists, so the answer must be an error and not
  // "absent".
  fs::create_directories(dir / "AGENTS.md");
  auto d = read(dir.path(), FileScope::Workspace, FileKind::Agents);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), "Failed to read AGENTS.md: Is a directory (os error 21)");

  auto home = dir / "home";
  fs::create_directories(home);
  // Opening a FIFO for reading normally blocks until a writer opens it, and there is no writer
  // here. The read must notice the file type without waiting.
  ASSERT_EQ(::mkfifo((home / "auth.json").c_str(), 0600), 0);
  auto started = std::chrono::steady_clock::now();
  auto f = read(home, FileScope::Global, FileKind::Auth);
  // Catches a read that returns only after some timeout; one that blocked for good would hang the
  // test here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "Failed to read auth.json: Invalid argument (os error 22)");

  // The explicit length keeps the NUL: building the string from the literal alone would stop at it
  // and store just "a".
  write_text(dir / "CLAUDE.md", std::string("a\0b", 3));
  auto bin = read(dir.path(), FileScope::Workspace, FileKind::Claude);
  ASSERT_FALSE(bin.ok());
  // An error from the decoder is passed on as it is, without the "Failed to read" prefix that the
  // file errors above carry.
  EXPECT_EQ(bin.error(), "CLAUDE.md appears to be binary");
}

// Agent files are read up to 8 MiB; a larger one (even a sparse one that
// claims gigabytes) is refused by name before anything is allocated for it.
TEST(AgentFiles, ReadsStopAtTheSizeLimit) {
  TempFolder dir;
  struct Case {
    const char* name;
    // off_t is used because 3 << 30 is 3221225472, too large for a 32-bit signed int; the table
    // converts 3 before shifting it.
    off_t size;
    bool ok;
  } cases[] = {
      {"exactly the limit", off_t(kAgentFileLimit), true},
      {"one byte more", off_t(kAgentFileLimit) + 1, false},
      {"sparse 3 GiB", off_t(3) << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "AGENTS.md", "");
    // Growing the file this way fills it with zeros without writing them, so the 3 GiB case needs
    // no real data where the file system supports sparse files.
    fs::resize_file(dir / "AGENTS.md", static_cast<uintmax_t>(c.size));
    // Zero bytes would read as binary: let every byte through here.
    auto r = read_file_target(dir.path(), FileScope::Workspace, FileKind::Agents,
                              [](std::string_view bytes, std::string_view) { return Result<std::string>(std::to_string(bytes.size())); });
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The decoder above returns the byte count as text, so this shows that the file was passed
      // on in full and not cut short.
      EXPECT_EQ(r->content, std::to_string(kAgentFileLimit));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "Failed to read AGENTS.md: file is larger than 8 MiB");
    }
  }
}

TEST(AgentFiles, ClaudeFileOfAWorkspace) {
  // Both files: reads take W/CLAUDE.md, writes replace W/.claude/CLAUDE.md.
  TempFolder both;
  // The two files hold different texts, so each check shows which one was used.
  write_text(both / "CLAUDE.md", "top");
  write_text(both / ".claude/CLAUDE.md", "nested");
  EXPECT_EQ(read(both.path(), FileScope::Workspace, FileKind::Claude)->content, "top");
  ASSERT_TRUE(write_file_target(both.path(), FileScope::Workspace, FileKind::Claude, "new").ok());
  EXPECT_EQ(read_text(both / ".claude/CLAUDE.md"), "new");
  // Reading again at this point would still give "top", since reads prefer the upper file and the
  // write went to the nested one.
  EXPECT_EQ(read_text(both / "CLAUDE.md"), "top");

  // Only the nested file: both commands use it.
  TempFolder nested;
  write_text(nested / ".claude/CLAUDE.md", "nested only");
  EXPECT_EQ(read(nested.path(), FileScope::Workspace, FileKind::Claude)->content, "nested only");
  ASSERT_TRUE(write_file_target(nested.path(), FileScope::Workspace, FileKind::Claude, "changed").ok());
  EXPECT_EQ(read_text(nested / ".claude/CLAUDE.md"), "changed");
  // The write must not create a second file at the top: later reads would prefer it and hide the
  // nested one.
  EXPECT_FALSE(fs::exists(nested / "CLAUDE.md"));

  // A .claude folder without the file: writes go to W/CLAUDE.md; reads find nothing.
  TempFolder empty;
  // The folder alone does not redirect a write; the nested file itself has to exist.
  fs::create_directories(empty / ".claude");
  EXPECT_FALSE(read(empty.path(), FileScope::Workspace, FileKind::Claude)->exists);
  ASSERT_TRUE(write_file_target(empty.path(), FileScope::Workspace, FileKind::Claude, "top").ok());
  EXPECT_EQ(read_text(empty / "CLAUDE.md"), "top");

  // A .claude that leads out of the workspace is not used.
  TempFolder linked;
  write_text(linked / "outside/CLAUDE.md", "outside");
  fs::create_directories(linked / "ws");
  // The link target does contain a CLAUDE.md, so a lookup that only tested for existence would
  // read "outside" and later overwrite it.
  fs::create_directory_symlink(linked / "outside", linked / "ws/.claude");
  EXPECT_FALSE(read(linked / "ws", FileScope::Workspace, FileKind::Claude)->exists);
  ASSERT_TRUE(write_file_target(linked / "ws", FileScope::Workspace, FileKind::Claude, "mine").ok());
  EXPECT_EQ(read_text(linked / "outside/CLAUDE.md"), "outside");
  EXPECT_EQ(read_text(linked / "ws/CLAUDE.md"), "mine");
}

TEST(AgentFiles, WorkspaceConfigIsRefusedEvenWhenPresent) {
  TempFolder dir;
  // The file really exists, so the refusal below comes from the scope and not from a missing file.
  write_text(dir / "config.toml", "x");
  EXPECT_EQ(read(dir.path(), FileScope::Workspace, FileKind::Config).error(),
            "config.toml is only supported for global scope");
  EXPECT_EQ(write_file_target(dir.path(), FileScope::Workspace, FileKind::Auth, "x").error(),
            "auth.json is only supported for global scope");
  EXPECT_EQ(read_text(dir / "config.toml"), "x");
}

}  // namespace
}  // namespace velto::workspaces
