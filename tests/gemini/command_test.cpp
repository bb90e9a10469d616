// The pieces of a Gemini command line: arguments, prompt, config.json's
// Gemini section, the settings hint, the local proxy guard and images.
#include "gemini/command.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

using namespace velto::gemini;
namespace fs = std::filesystem;
using velto::engine::SendMessageParams;

namespace {

GeminiEnvReader gc_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string gc_read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A loopback TCP port: listening when `listen_on` is set, else free (nothing listens).
struct LoopbackPort {
  int fd = -1;
  uint16_t port = 0;
  explicit LoopbackPort(bool listen_on) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen_on) {
      ::listen(fd, 8);
    } else {
      ::close(fd);
      fd = -1;
    }
  }
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST(GeminiCommand, ArgumentsInTheirOrder) {
  struct Case {
    const char* name;
    SendMessageParams params;
    std::optional<std::string> custom_args;
    std::vector<std::string> want;
  };
  auto p = [](auto fill) {
    SendMessageParams r;
    fill(r);
    return r;
  };
  const std::vector<std::string> head{"--output-format", "stream-json"};
  std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, {}},
      {"model and read-only", p([](auto& r) {
         r.model = " gemini-2.5-pro ";
         r.access_mode = " read-only ";
       }),
       std::nullopt, {"--model", "gemini-2.5-pro", "--approval-mode", "plan"}},
      {"modes", p([](auto& r) { r.access_mode = "full-access"; }), std::nullopt, {"--approval-mode", "yolo"}},
      {"default", p([](auto& r) { r.access_mode = "default"; }), std::nullopt, {"--approval-mode", "default"}},
      {"current", p([](auto& r) { r.access_mode = "current"; }), std::nullopt, {}},
      {"other word", p([](auto& r) { r.access_mode = "Read-only"; }), std::nullopt, {"--approval-mode", "auto_edit"}},
      {"blank", p([](auto& r) {
         r.access_mode = "  ";
         r.model = " ";
       }),
       std::nullopt, {}},
      {"resume", p([](auto& r) {
         r.continue_session = true;
         r.session_id = " s-1 ";
       }),
       std::nullopt, {"--resume", "s-1"}},
      {"no resume without continuing", p([](auto& r) { r.session_id = "s-1"; }), std::nullopt, {}},
      {"custom arguments", {}, std::string(" --sandbox\t-x  a\u3000b "), {"--sandbox", "-x", "a", "b"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    velto::platform::Command cmd;
    GeminiSessionConfig s;
    s.custom_args = c.custom_args;
    append_gemini_arguments(cmd, s, c.params);
    std::vector<std::string> want = head;
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(cmd.args, want);
  }
}

TEST(GeminiCommand, PromptBlocksReferencesLanguageAndLeadingHyphen) {
  SendMessageParams r;
  r.text = "fix it  ";
  auto none = gc_env({});
  EXPECT_EQ(build_gemini_prompt(r, {"@/w/a.png"}, none), "fix it\n\n@/w/a.png");
  r.text = "";
  EXPECT_EQ(build_gemini_prompt(r, {"@a.png", "@b.png"}, none), "@a.png @b.png");
  r.text = "-rf";
  EXPECT_EQ(build_gemini_prompt(r, {}, none), " -rf");
  r.text = "x";
  r.custom_spec_root = " /specs ";
  EXPECT_EQ(build_gemini_prompt(r, {}, none),
            "[External OpenSpec Root]\n- Path: /specs\n- Treat this as the active spec root when checking or reading "
            "project specs.\n[/External OpenSpec Root]\n\nx");
  r.custom_spec_root = "relative/specs";
  EXPECT_EQ(build_gemini_prompt(r, {}, none), "x");
  r.custom_spec_root.reset();
  const std::string hint =
      "Output language: Simplified Chinese.\nPrefer this language for reasoning and final answer unless the user "
      "explicitly requests another language.\n\n";
  EXPECT_EQ(build_gemini_prompt(r, {}, gc_env({{"LC_MESSAGES", "ZH_TW.UTF-8"}})), hint + "x");
  EXPECT_EQ(build_gemini_prompt(r, {}, gc_env({{"LC_ALL", ""}, {"LANG", "zh_CN.UTF-8"}})), "x");
  EXPECT_EQ(build_gemini_prompt(r, {}, gc_env({{"LANG", "en_US.chinese"}})), hint + "x");
  r.text = "  Output language: French";
  EXPECT_EQ(build_gemini_prompt(r, {}, gc_env({{"LANG", "zh"}})), "  Output language: French");
}

TEST(GeminiCommand, GeminiSectionOfTheApplicationConfig) {
  auto cfg = read_gemini_app_config(Json::parse(
      R"({"gemini":{"auth_mode":"  VERTEX_ADC ","authMode":"custom","env":{" PORT ":8080,"FLAG":true,"NONE":null,"BLANK":"  ","B":" v "}}})"));
  EXPECT_EQ(parse_gemini_auth_mode(cfg.auth_mode_text), GeminiAuthMode::VertexAdc);
  EXPECT_EQ(gemini_selected_auth_type(GeminiAuthMode::VertexAdc), "vertex-ai");
  EXPECT_EQ(cfg.env, (std::map<std::string, std::string>{{"PORT", "8080"}, {"FLAG", "true"}, {"B", "v"}}));
  auto off = read_gemini_app_config(Json::parse(R"({"gemini":{"enabled":false,"env":{"HTTPS_PROXY":"x"}}})"));
  EXPECT_TRUE(off.env.empty());
  auto wrong_type = read_gemini_app_config(Json::parse(R"({"gemini":{"auth_mode":5,"authMode":"custom"}})"));
  EXPECT_FALSE(wrong_type.auth_mode_text);
  EXPECT_FALSE(parse_gemini_auth_mode(std::string("vertex")));
  EXPECT_EQ(gemini_selected_auth_type(std::nullopt), "oauth-personal");
  EXPECT_EQ(gemini_selected_auth_type(GeminiAuthMode::GeminiApiKey), "gemini-api-key");
}

TEST(GeminiCommand, SettingsHintKeepsTheRestOfTheFile) {
  velto::testing::TempDir dir("velto-gemini-settings");
  const fs::path file = dir / ".gemini" / "settings.json";
  EXPECT_FALSE(write_gemini_settings_hint(dir / ".gemini", "oauth-personal"));
  EXPECT_EQ(Json::parse(gc_read(file)),
            Json::parse(R"({"security":{"auth":{"selectedType":"oauth-personal","useExternal":true}}})"));
  {
    std::ofstream(file) << R"({"ui":{"theme":"x"},"security":{"folderTrust":{"enabled":true},"auth":{"selectedType":"old","other":1}}})";
  }
  EXPECT_FALSE(write_gemini_settings_hint(dir / ".gemini", "vertex-ai"));
  const std::string text = gc_read(file);
  EXPECT_EQ(text, Json::parse(text).dump(2));  // pretty, no final newline
  EXPECT_EQ(Json::parse(text), Json::parse(R"({"ui":{"theme":"x"},"security":{"folderTrust":{"enabled":true},
            "auth":{"selectedType":"vertex-ai","other":1,"useExternal":true}}})"));
  // Content that is no JSON object is the user's: it stays as it was.
  { std::ofstream(file) << "// my settings\n{"; }
  EXPECT_TRUE(write_gemini_settings_hint(dir / ".gemini", "vertex-ai"));
  EXPECT_EQ(gc_read(file), "// my settings\n{");
  // Nothing but the file itself is left in the folder (no temporary file).
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir / ".gemini")) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(GeminiCommand, ProxyEndpointsAreParsedLeniently) {
  struct Case {
    const char* value;
    std::optional<std::pair<std::string, uint16_t>> want;
  };
  using P = std::pair<std::string, uint16_t>;
  const Case cases[] = {
      {"http://127.0.0.1:7890", P{"127.0.0.1", 7890}},
      {" http://user:pa@ss@localhost:8080/path?q#f ", P{"localhost", 8080}},
      {"localhost", std::nullopt},
      {"[::1]:3128", P{"::1", 3128}},
      {"http://[::1]", std::nullopt},
      {"proxy.example:+0", P{"proxy.example", 0}},
      {"h:65536", std::nullopt},
      {"h:-1", std::nullopt},
      {"a,b,c", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_proxy_endpoint(c.value);
    if (!c.want) {
      EXPECT_FALSE(got) << c.value;
      continue;
    }
    ASSERT_TRUE(got) << c.value;
    EXPECT_EQ(got->host, c.want->first);
    EXPECT_EQ(got->port, c.want->second);
  }
}

TEST(GeminiCommand, UnansweredLocalProxyDropsEveryProxyVariable) {
  LoopbackPort live(true), dead(false);
  const std::string live_url = "http://127.0.0.1:" + std::to_string(live.port);
  const std::string dead_url = "http://localhost:" + std::to_string(dead.port);
  {
    velto::platform::Command cmd;
    auto flagged = disable_unreachable_local_proxy_env(
        cmd, gc_env({{"HTTP_PROXY", live_url}, {"https_proxy", "http://remote.invalid:1"}, {"NO_PROXY", "localhost"}}));
    EXPECT_TRUE(flagged.empty());
    EXPECT_TRUE(cmd.env_changes.empty());
  }
  velto::platform::Command cmd;
  auto flagged = disable_unreachable_local_proxy_env(
      cmd, gc_env({{"HTTP_PROXY", live_url}, {"ALL_PROXY", dead_url}, {"no_proxy", "127.0.0.1:" + std::to_string(dead.port)}}));
  EXPECT_EQ(flagged, (std::vector<std::string>{"ALL_PROXY", "no_proxy"}));
  // The child inherits no proxy setting at all, in either spelling, the live
  // one and those the daemon's own environment may hold included.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    auto it = cmd.env_changes.find(name);
    EXPECT_TRUE(it != cmd.env_changes.end() && !it->second) << name;
  }
  for (const auto& [name, value] : cmd.env_changes) EXPECT_FALSE(value) << name;
}

// Every usable image becomes a plain-named file of the turn's own folder, a
// link to the one copy per content in the store; what is left out is listed
// with its place and why.
TEST(GeminiCommand, ImageAttachmentsBecomeReferences) {
  velto::testing::TempDir dir("velto-gemini-images");
  const fs::path ws = dir / "ws";
  const fs::path root = dir / "copies";
  fs::create_directories(ws / "pics");
  { std::ofstream(ws / "pics" / "in side.png") << "GIF89a inside"; }
  { std::ofstream(dir / "OUT.JPG") << "\xff\xd8\xff outside"; }
  { std::ofstream(dir / "big.png") << "\x89PNG\r\n\x1a\n" << std::string(kGeminiInlineImageLimit, 'x'); }
  // A turn folder of a process that is gone goes; one of a running daemon stays.
  const fs::path stale = root / "turns" / "999999999-0-0", running = root / "turns" / (std::to_string(::getppid()) + "-0-0");
  fs::create_directories(stale);
  fs::create_directories(running);
  auto images = prepare_gemini_images(
      {"data:image/png;BASE64,QUJ\nD", "data:;base64,QUJD", "data:text/plain;base64,QUJD", "data:image/png,QUJD",
       "data:image/png;base64,QUJ", "https://x/a.png", "HTTPS://x/a.png", (ws / "pics" / "in side.png").string(),
       (ws / "pics" / "in side.png").string(), (dir / "OUT.JPG").string(), (dir / "big.png").string(),
       "file://" + (dir / "OUT.JPG").string()},
      ws, root);
  ASSERT_TRUE(images.turn_folder);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(running));
  fs::remove(running);
  const std::string turn = images.turn_folder->string();
  EXPECT_TRUE(turn.starts_with((root / "turns").string() + "/")) << turn;
  // One file per content: the two data URLs of "ABC" are one image, as are
  // the path and the URL of OUT.JPG.
  ASSERT_EQ(images.references.size(), 3u);
  for (const auto& ref : images.references) EXPECT_TRUE(ref.starts_with("@" + turn + "/")) << ref;
  EXPECT_EQ(gc_read(images.references[0].substr(1)), "ABC");
  EXPECT_TRUE(images.references[0].ends_with(".png"));
  EXPECT_EQ(gc_read(images.references[1].substr(1)), "GIF89a inside");
  EXPECT_EQ(gc_read(images.references[2].substr(1)), "\xff\xd8\xff outside");
  EXPECT_TRUE(images.references[2].ends_with(".jpg"));
  std::map<size_t, GeminiSkippedImage> left_out;
  for (const auto& s : images.skipped) left_out[s.index] = s;
  std::vector<size_t> indexes;
  for (const auto& [index, s] : left_out) indexes.push_back(index);
  // Only lower-case schemes are web addresses: "HTTPS://x/a.png" is a path
  // of the workspace, and there is no such file. An image given again (the
  // same content, whatever its form) is told as left out: the model gets it once.
  EXPECT_EQ(indexes, (std::vector<size_t>{1, 2, 3, 4, 5, 6, 8, 10, 11}));
  EXPECT_EQ(left_out[2].image, "data:text/plain;base64,…");
  EXPECT_NE(left_out[10].reason.find("larger than 12582912 bytes"), std::string::npos) << left_out[10].reason;
  for (auto [again, first] : {std::pair{1, 0}, {8, 7}, {11, 9}})
    EXPECT_EQ(left_out[again].reason, "the same image as attachment " + std::to_string(first) + ", which gemini gets once");
  // The store keeps one copy per content; a later turn adds none and the
  // turn's folder goes when it ends.
  auto store_files = [&] { return std::distance(fs::directory_iterator(root / "store"), fs::directory_iterator()); };
  EXPECT_EQ(store_files(), 3);
  remove_gemini_turn_images(*images.turn_folder);
  EXPECT_FALSE(fs::exists(*images.turn_folder));
  auto again = prepare_gemini_images({(dir / "OUT.JPG").string()}, ws, root);
  ASSERT_EQ(again.references.size(), 1u);
  EXPECT_EQ(store_files(), 3);
  EXPECT_NE(*again.turn_folder, *images.turn_folder);
  // Without a folder for copies nothing is named, and every image is told why.
  auto none = prepare_gemini_images({(dir / "OUT.JPG").string(), "data:;base64,QUJD"}, ws,
                                    velto::err("no folder for the copies: /x is a link"));
  EXPECT_TRUE(none.references.empty());
  ASSERT_EQ(none.skipped.size(), 2u);
  for (const auto& s : none.skipped) EXPECT_EQ(s.reason, "no folder for the copies: /x is a link");

  EXPECT_EQ(gemini_file_url_to_path("file://localhost/x/a%20b.png"), "/x/a b.png");
  EXPECT_EQ(gemini_file_url_to_path("file:///C:/x.png"), "C:/x.png");
  EXPECT_EQ(gemini_file_url_to_path("file://srv/share/x.png"), "//srv/share/x.png");
  EXPECT_EQ(image_extension_for_mime("IMAGE/JPEG"), "jpg");
  EXPECT_EQ(image_extension_for_mime("image/x-icon"), "png");
  // Every character at which `gemini` ends a reference is escaped.
  EXPECT_EQ(gemini_image_reference("/h/ws (copy)/a,b;c!d?e[1]{2}.png"),
            "@/h/ws\\ \\(copy\\)/a\\,b\\;c\\!d\\?e\\[1\\]\\{2\\}.png");
}

// A local file is read (and its copy named to the command line) only when it
// begins like an image and a relative path stays in the workspace; anything
// else is left out, whatever the path text says and wherever links lead.
// Two image turns at once: each keeps its folder and its files until it ends,
// whatever the other's start sweeps away of earlier runs.
TEST(GeminiCommand, ImageTurnsAtOnceKeepTheirFolders) {
  velto::testing::TempDir dir("velto-gemini-images-at-once");
  const fs::path ws = dir / "ws";
  const fs::path root = dir / "copies";
  fs::create_directories(ws);
  { std::ofstream(ws / "a.png") << "\x89PNG\r\n\x1a\n a"; }
  { std::ofstream(ws / "b.png") << "\x89PNG\r\n\x1a\n b"; }
  auto first = prepare_gemini_images({(ws / "a.png").string()}, ws, root);
  ASSERT_TRUE(first.turn_folder);
  ASSERT_EQ(first.references.size(), 1u);
  auto second = prepare_gemini_images({(ws / "b.png").string()}, ws, root);
  ASSERT_TRUE(second.turn_folder);
  ASSERT_EQ(second.references.size(), 1u);
  EXPECT_NE(*first.turn_folder, *second.turn_folder);
  EXPECT_EQ(gc_read(first.references[0].substr(1)), "\x89PNG\r\n\x1a\n a");
  EXPECT_EQ(gc_read(second.references[0].substr(1)), "\x89PNG\r\n\x1a\n b");
  // The first turn ends: the second's folder stays, and a third turn's start
  // leaves it too.
  remove_gemini_turn_images(*first.turn_folder);
  auto third = prepare_gemini_images({(ws / "a.png").string()}, ws, root);
  ASSERT_EQ(third.references.size(), 1u);
  EXPECT_FALSE(fs::exists(*first.turn_folder));
  EXPECT_EQ(gc_read(second.references[0].substr(1)), "\x89PNG\r\n\x1a\n b");
  EXPECT_EQ(gc_read(third.references[0].substr(1)), "\x89PNG\r\n\x1a\n a");
}

TEST(GeminiCommand, LocalAttachmentsAreNamedOnlyWhenTheyAreImagesOfTheWorkspace) {
  velto::testing::TempDir dir("velto-gemini-attach");
  const fs::path ws = dir / "ws";
  const fs::path out = dir / "out";
  fs::create_directories(ws / "pics");
  fs::create_directories(out);
  { std::ofstream(ws / "pics" / "in.gif") << "GIF89a inside"; }
  { std::ofstream(ws / "notes.txt") << "notes of the workspace"; }
  { std::ofstream(ws / "notes.png") << "text named like an image"; }
  { std::ofstream(ws / "empty.png"); }
  { std::ofstream(dir / "secret.txt") << "secret"; }
  { std::ofstream(dir / "up.png") << "\x89PNG\r\n\x1a\n up"; }
  { std::ofstream(out / "id_key") << "-----BEGIN PRIVATE KEY-----"; }
  { std::ofstream(out / "shot.png") << "\x89PNG\r\n\x1a\n shot"; }
  ASSERT_EQ(::mkfifo((ws / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(out / "id_key", ws / "key.png");
  fs::create_symlink(out / "shot.png", ws / "shot-link.png");
  fs::create_symlink(ws / "pipe.png", ws / "pipe-link.png");
  fs::create_symlink(ws / "pics" / "in.gif", ws / "in-link.gif");
  fs::create_directory_symlink(out, ws / "outdir");
  enum Outcome { Named, Copied, Skipped };
  struct Case {
    std::string image;
    Outcome outcome;
  };
  const std::string w = ws.string();
  for (const Case& c : std::vector<Case>{
           {"pics/in.gif", Named},
           {w + "/pics/in.gif", Named},
           {"in-link.gif", Named},
           {w + "/pics/../pics/in.gif", Named},
           {"notes.txt", Skipped},
           {w + "/notes.txt", Skipped},
           {"notes.png", Skipped},
           {"empty.png", Skipped},
           {"pipe.png", Skipped},
           {w + "/pipe-link.png", Skipped},
           {"pics", Skipped},
           {"rel/none.png", Skipped},
           {"../secret.txt", Skipped},
           {"../up.png", Skipped},  // a relative path that leaves is refused, image or not
           {"outdir/shot.png", Skipped},
           {"key.png", Skipped},
           {w + "/key.png", Skipped},
           {w + "/outdir/id_key", Skipped},
           {"/dev/zero", Skipped},
           {"C:/pics/a.png", Skipped},
           {w + "/shot-link.png", Copied},
           {w + "/outdir/shot.png", Copied},
       }) {
    SCOPED_TRACE(c.image);
    auto images = prepare_gemini_images({c.image}, ws, dir / "copies");
    if (c.outcome == Skipped) {
      EXPECT_TRUE(images.references.empty()) << images.references[0];
      EXPECT_EQ(images.skipped.size(), 1u);
      continue;
    }
    ASSERT_EQ(images.references.size(), 1u);
    EXPECT_TRUE(images.references[0].starts_with("@" + (dir / "copies" / "turns").string() + "/"))
        << images.references[0];
    EXPECT_EQ(gc_read(images.references[0].substr(1)),
              c.outcome == Named ? "GIF89a inside" : "\x89PNG\r\n\x1a\n shot");
  }
}

// The store is reached from its folder without following a link: one planted
// under its name sends no copy elsewhere, and the image is told as left out.
TEST(GeminiCommand, ImageCopiesNeverFollowALinkOutOfTheirFolder) {
  velto::testing::TempDir dir("velto-gemini-imagelink");
  const fs::path ws = dir / "ws";
  fs::create_directories(ws);
  fs::create_directories(dir / "copies");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "copies" / "store");
  auto images = prepare_gemini_images({"data:;base64,QUJD"}, ws, dir / "copies");
  EXPECT_TRUE(images.references.empty());
  EXPECT_EQ(images.skipped.size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// A turn folder is the daemon's own while the process that made it runs:
// the pid of its name alone does not tell (a restarted daemon in a container
// gets the same pid), its start time does.
TEST(GeminiCommand, TurnFoldersBelongToTheProcessThatMadeThem) {
  auto start_of = [](int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: the start time
    return field;
  };
  const std::string self = std::to_string(::getpid()), parent = std::to_string(::getppid());
  ASSERT_FALSE(start_of(::getpid()).empty());
  const std::pair<std::string, bool> cases[] = {
      {self + "-" + start_of(::getpid()) + "-1797302536496-0", true},
      {self + "-" + start_of(::getpid()) + "1-1797302536496-0", false},  // the same pid, another process
      {parent + "-" + start_of(::getppid()) + "-1797302536496-3", true},
      {parent + "-1-1797302536496-3", false},
      {"999999999-1-1797302536496-0", false},
      // Names of an earlier version tell the pid alone: never this process's.
      {self + "-1797302536496-0", false},
      {parent + "-1797302536496-0", true},
      {"999999999-1797302536496-0", false},
      {"not-a-pid", false},
  };
  for (const auto& [name, runs] : cases) EXPECT_EQ(gemini_turn_folder_owner_runs(name), runs) << name;
}

// The type an image's bytes show, which names its copy: phone photos (HEIC,
// HEIF) by the brands of their type box; AVIF and video share its layout.
TEST(GeminiCommand, ImageTypesByTheirBytes) {
  // A type box: its size, "ftyp", the major brand, a version, the compatible brands.
  auto ftyp = [](std::string major, std::vector<std::string> compatible) {
    std::string box = "ftyp" + major + std::string(4, '\0');
    for (const auto& c : compatible) box += c;
    const uint32_t size = htonl(static_cast<uint32_t>(box.size() + 4));
    return std::string(reinterpret_cast<const char*>(&size), 4) + box + "rest of the file";
  };
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8), "png"},
      {"\xff\xd8\xff\xe0", "jpg"},
      {ftyp("heic", {"mif1", "heic"}), "heic"},
      {ftyp("heix", {}), "heic"},
      {ftyp("mif1", {"heic"}), "heic"},
      {ftyp("mif1", {"miaf"}), "heif"},
      {ftyp("msf1", {}), "heif"},
      {ftyp("heif", {}), "heif"},
      {ftyp("avif", {"mif1", "miaf"}), std::nullopt},
      {ftyp("mif1", {"avif"}), std::nullopt},
      {ftyp("isom", {"mp42"}), std::nullopt},
      {std::string("\0\0\0\x08" "ftypheic" "\0\0\0\0" "more", 20), std::nullopt},  // a box too short for its brand
      {std::string("\0\0\0\x18" "ftyphei", 11), std::nullopt},
      {"GIF88a", std::nullopt},
  };
  for (const auto& [bytes, extension] : cases) {
    SCOPED_TRACE(bytes.substr(0, 12));
    EXPECT_EQ(gemini_image_type_extension(bytes, false), extension);
  }
  // A data URL's bytes of no known signature go as the type it names.
  EXPECT_EQ(image_extension_for_mime("image/HEIC"), "heic");
  EXPECT_EQ(image_extension_for_mime("image/heif"), "heif");
}

// The copies never lie in the workspace `gemini` sees: a workspace that
// holds the application data folder (the home folder) sends them to a private
// folder of the runtime folder, else of the temporary folder; a shared folder
// that is a link, another's or open to others is not taken, and the refusal
// names each folder and why.
TEST(GeminiCommand, ImageCopiesLieOutsideTheWorkspace) {
  velto::testing::TempDir dir("velto-gemini-root");
  const fs::path home = dir / "home", data = home / ".velto" / "gemini-images";
  const fs::path runtime = home / "run", temp = dir / "tmp";
  fs::create_directories(runtime);
  fs::create_directories(temp);
  const std::string mine = "velto-gemini-images-" + std::to_string(::geteuid());
  const std::string none = "no folder for the daemon's image copies outside the workspace";
  // The folder, or the refusal's text.
  auto root = [](const std::optional<fs::path>& preferred, const fs::path& ws, const GeminiEnvReader& env) {
    auto r = gemini_images_root_outside(preferred, ws, env);
    return r ? r->string() : r.error();
  };
  auto env = gc_env({{"XDG_RUNTIME_DIR", runtime.string()}, {"TMPDIR", temp.string()}});
  EXPECT_EQ(root(data, dir / "ws", env), data.string());
  EXPECT_EQ(root(data, home / ".velto", env), (runtime / "velto-gemini-images").string());
  EXPECT_TRUE(fs::is_directory(runtime / "velto-gemini-images"));
  EXPECT_EQ(root(data, home, env), (temp / mine).string());
  EXPECT_EQ(root(data, "/", env), none);
  // Through a link to the workspace, the same.
  fs::create_directory_symlink(home, dir / "home-link");
  EXPECT_EQ(root(dir / "home-link" / ".velto" / "gemini-images", home / ".velto", env),
            (runtime / "velto-gemini-images").string());

  // A shared folder that is not this user's alone is not taken.
  auto shared_only = gc_env({{"TMPDIR", temp.string()}});
  const fs::path shared = temp / mine;
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;  // none: taken
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_directory_symlink(dir / "ws", shared); }, " is a link"},
      {"a file", [&] { std::ofstream(shared) << "x"; }, " is not a folder"},
      {"open to others",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::owner_all | fs::perms::others_exec);
       },
       " is open to others (mode 0701)"},
      {"open to the group",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
       },
       " is open to others (mode 0750)"},
      {"private",
       [&] {
         fs::create_directory(shared);
         fs::permissions(shared, fs::perms::owner_all);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(shared);
    c.make();
    EXPECT_EQ(root(data, home, shared_only), c.why.empty() ? shared.string() : none + ": " + shared.string() + c.why);
  }
  // Another user's folder (a folder root made for someone else) is named as such.
  if (::geteuid() == 0) {
    fs::remove(shared);
    fs::create_directory(shared);
    fs::permissions(shared, fs::perms::owner_all);
    ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
    EXPECT_EQ(root(data, home, shared_only), none + ": " + shared.string() + " belongs to another user (uid 4242)");
    fs::remove(shared);
  }
  // Every refused folder is named, in the order they were tried.
  fs::remove(shared);
  std::ofstream(shared) << "x";
  fs::remove_all(runtime / "velto-gemini-images");
  fs::create_directory_symlink(dir / "ws", runtime / "velto-gemini-images");
  EXPECT_EQ(root(data, home / ".velto", env), none + ": " + (runtime / "velto-gemini-images").string() +
                                                 " is a link; " + shared.string() + " is not a folder");
}
