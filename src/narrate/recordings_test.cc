/*
 * Checks recordings through their whole life on a real file system: how they are named, what is
 * written and with which modes, how a pair is dropped, and what pruning takes. Each test that
 * touches the disk points KESTRINE_HOME at a temporary place, so the forms without a home argument
 * are the ones exercised. Pruning gets a fixed time, and the entries' ages are set relative to it.
 */
#include "narrate/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include "base/file.h"
#include "js/json.h"
#include "testkit/testkit.h"

namespace kst::narrate {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time alike, in whole seconds. lutimes changes a link itself where
// utimes would change its target, and the link cases below need the two kept apart.
void SetModified(const std::string& path, double ms) {
  timeval times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(lutimes(path.c_str(), times), 0) << path;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  // Drops the file type bits but keeps setuid, setgid and sticky, so a comparison with 0700 or
  // 0600 is exact.
  return st.st_mode & 07777;
}

TEST(RecordingsTest, NamesCarryTheStampTheIdAndTheKind) {
  using namespace std::chrono;
  // Single-digit hours, minutes and seconds show that the stamp is padded with zeros, which
  // sorting by name relies on.
  const auto at = sys_days(year(2025) / January / 31) + 9h + 5min + 7s + 123ms;
  EXPECT_EQ(RecordingName(at, "nr3", "audio/wav"),
            "2025-01-31T09-05-07-123Z-nr3.wav");
  // Undefined, null, the empty string, 0 and false all count as no type and give "wav". Otherwise
  // the match is exact: a parameter, capitals or a truthy value that is not a string gives
  // "audio".
  const struct {
    js::Value mime;
    const char* ext;
  } kinds[] = {{js::Value(), "wav"},
               {js::null, "wav"},
               {"", "wav"},
               {0, "wav"},
               {false, "wav"},
               {"audio/webm", "audio"},
               {"audio/wav; codecs=1", "audio"},
               {"AUDIO/WAV", "audio"},
               {1, "audio"}};
  for (const auto& k : kinds) {
    EXPECT_EQ(RecordingName(at, "nr3", k.mime),
              std::string("2025-01-31T09-05-07-123Z-nr3.") + k.ext)
        << js::Stringify(k.mime);
  }
}

TEST(RecordingsTest, KeepsTheAudioAndASidecarForTheUserAlone) {
  testkit::TempDir dir;
  testkit::ScopedEnv env("KESTRINE_HOME", dir.Sub("home"));
  const mode_t old_mask = umask(0);  // the modes must not rely on the mask
  // With a length given, the zero byte after RIFF does not end the string. The 14 bytes also take
  // in the literal's closing zero, so the audio holds two zero bytes that must survive.
  const std::string audio("RIFF\0\x01\x02 bytes", 14);
  const KeptFile kept = KeepRecording(
      "nr7", audio,
      js::NewObject("mime", "audio/wav", "startedAt", 1.7e12, "picks", 2));
  // The mask belongs to the whole process, so it is put back before an assertion can leave the
  // test.
  umask(old_mask);
  ASSERT_TRUE(kept.status) << kept.status.error().message();
  EXPECT_EQ(fs::path(kept.path).parent_path(), KeptDir());
  EXPECT_TRUE(kept.path.ends_with("-nr7.wav")) << kept.path;
  EXPECT_EQ(ReadFile(kept.path).value_or(""), audio);
  EXPECT_EQ(ModeOf(KeptDir()), 0700u);
  EXPECT_EQ(ModeOf(kept.path), 0600u);
  EXPECT_EQ(ModeOf(kept.path + ".json"), 0600u);

  const std::string sidecar = ReadFile(kept.path + ".json").value_or("");
  // The sidecar is a single line of JSON.
  EXPECT_EQ(sidecar.find('\n'), std::string::npos);
  auto o = js::ParseObject(sidecar);
  ASSERT_TRUE(o) << sidecar;
  EXPECT_EQ(o->Keys(), (std::vector<std::string>{"id", "mime", "startedAt",
                                                 "picks", "keptAt"}));
  EXPECT_EQ(o->Get("id").AsString(), "nr7");
  EXPECT_EQ(o->Get("startedAt").AsNumber(), 1.7e12);
  // The sidecar keeps the plain stamp, such as 2025-01-31T09:05:07.123Z, which is 24 characters.
  EXPECT_EQ(o->Get("keptAt").AsString().size(), 24u);
  EXPECT_TRUE(o->Get("keptAt").AsString().ends_with("Z"));

  // A member named id takes the first place's value; no metadata at all
  // gives id and keptAt alone; another MIME type is kept as "audio".
  const KeptFile other =
      KeepRecording("nr8", "x", js::NewObject("mime", "audio/ogg", "id", "z"));
  ASSERT_TRUE(other.status);
  EXPECT_TRUE(other.path.ends_with("-nr8.audio")) << other.path;
  auto o2 = js::ParseObject(ReadFile(other.path + ".json").value_or(""));
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->Keys(), (std::vector<std::string>{"id", "mime", "keptAt"}));
  EXPECT_EQ(o2->Get("id").AsString(), "z");
  // Empty audio is still a recording and is written like any other.
  const KeptFile bare = KeepRecording("nr9", "", nullptr);
  ASSERT_TRUE(bare.status);
  auto o3 = js::ParseObject(ReadFile(bare.path + ".json").value_or(""));
  ASSERT_TRUE(o3);
  EXPECT_EQ(o3->Keys(), (std::vector<std::string>{"id", "keptAt"}));

  DropRecording(kept.path);
  EXPECT_FALSE(fs::exists(kept.path));
  EXPECT_FALSE(fs::exists(kept.path + ".json"));
  DropRecording(kept.path);  // already gone: nothing to say
  // With the sidecar gone first, the recording must still be deleted.
  fs::remove(other.path + ".json");
  DropRecording(other.path);
  EXPECT_FALSE(fs::exists(other.path));
}

TEST(RecordingsTest, AnUnwritableHomeGivesNoPath) {
  testkit::TempDir dir;
  // A plain file stands where the home folder should be, so keeping fails at the folder step,
  // before any audio is written.
  const std::string home = dir.Write("home", "a file, not a folder");
  testkit::ScopedEnv env("KESTRINE_HOME", home);
  const KeptFile kept = KeepRecording("nr1", "audio", nullptr);
  EXPECT_FALSE(kept.status);
  EXPECT_EQ(kept.path, "");
}

TEST(RecordingsTest, PruneRemovesWhatIsOlderThanAWeek) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.path());
  const double now = 2'000'000'000'000;
  const double day = 24 * 60 * 60 * 1000;
  const std::string dir = home.Sub("narrations");
  // Folders, a loose file and recordings with their sidecars: pruning goes by age alone and does
  // not look at what an entry is.
  home.Write("narrations/old/recording.wav", "old");
  home.Write("narrations/fresh/recording.wav", "fresh");
  home.Write("narrations/loose.json", "{}");
  home.Write("narrations/edge/recording.wav", "edge");
  home.Write("narrations/a-nr1.wav", "eight days");
  home.Write("narrations/a-nr1.wav.json", "{}");
  home.Write("narrations/b-nr2.wav", "six days");
  home.Write("narrations/b-nr2.wav.json", "{}");
  // Lies outside the narrations folder, so only the link made below leads pruning to it.
  home.Write("target", "fresh target");
  // Ages are set once the files are written, since adding a file to a folder renews the folder's
  // own time.
  SetModified(dir + "/old", now - 8 * day);
  SetModified(dir + "/fresh", now - 6 * day);
  SetModified(dir + "/loose.json", now - 30 * day);
  // Exactly a week is not more than a week.
  SetModified(dir + "/edge", now - 7 * day);
  SetModified(dir + "/a-nr1.wav", now - 8 * day);
  SetModified(dir + "/a-nr1.wav.json", now - 8 * day);
  SetModified(dir + "/b-nr2.wav", now - 6 * day);
  SetModified(dir + "/b-nr2.wav.json", now - 6 * day);
  SetModified(home.Sub("target"), now - day);
  // A link counts by what it names: an old link to a fresh file stays, a
  // dangling one cannot be examined and is left.
  fs::create_symlink(home.Sub("target"), dir + "/link");
  fs::create_symlink(home.Sub("nothing"), dir + "/dangling");
  // Both links are themselves 30 days old, so pruning by the link's own time would remove them and
  // fail the checks below.
  SetModified(dir + "/link", now - 30 * day);
  SetModified(dir + "/dangling", now - 30 * day);

  PruneRecordings(now);
  EXPECT_FALSE(fs::exists(dir + "/old"));
  EXPECT_FALSE(fs::exists(dir + "/loose.json"));
  EXPECT_FALSE(fs::exists(dir + "/a-nr1.wav"));
  EXPECT_FALSE(fs::exists(dir + "/a-nr1.wav.json"));
  EXPECT_TRUE(fs::exists(dir + "/fresh/recording.wav"));
  EXPECT_TRUE(fs::exists(dir + "/edge"));
  EXPECT_TRUE(fs::exists(dir + "/b-nr2.wav"));
  EXPECT_TRUE(fs::exists(dir + "/b-nr2.wav.json"));
  EXPECT_TRUE(fs::is_symlink(dir + "/link"));
  // Asked with is_symlink because exists follows the link and would say false for a dangling one
  // even while it is there.
  EXPECT_TRUE(fs::is_symlink(dir + "/dangling"));
  EXPECT_TRUE(fs::exists(home.Sub("target")));
}

TEST(RecordingsTest, PruneWithoutADirectoryIsNothingToDo) {
  testkit::TempDir home;
  testkit::ScopedEnv env("KESTRINE_HOME", home.Sub("missing"));
  PruneRecordings(2'000'000'000'000);
  // Pruning must not create the home it failed to find.
  EXPECT_FALSE(fs::exists(home.Sub("missing")));
}

}  // namespace
}  // namespace kst::narrate
