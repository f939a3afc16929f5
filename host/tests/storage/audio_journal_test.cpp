/*
 * Checks the audio clip journal, which keeps each clip's bytes as a file in the project's audio
 * folder and its entry as a row of audio_clips. journal_file_name is tested directly for how a
 * given name, a clip id and a content type become the stored file name. The other tests go through
 * the fixture's call and call_error for the journal, update, read and pending-listing commands.
 * They then inspect the disk with tree and read_file and the table with rows and exec. Within a
 * test, each step relies on what earlier calls stored, so the order of journal and update calls
 * matters.
 */
#include "storage/audio_journal.h"

#include <gtest/gtest.h>

#include "tests/storage/project_storage_fixture.h"

namespace vm {
namespace {

using testing_support::read_file;
using testing_support::StorageTest;
using testing_support::tree;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Without a usable given name, the stored name is the id plus an extension picked from the content
// type: wav, m4a, ogg or webm, with webm also for an empty type. A given name is prefixed by the
// id and "_". Path parts and ".." are dropped, and unsafe characters become dashes. A name left
// empty after cleaning, such as "...", falls back to the id form. An id that must be altered gets
// a hashed suffix; "take_1" is altered too, since "_" separates id from name.
TEST(AudioJournalFileName, StaysInsideTheAudioFolder) {
  struct Case {
    const char* file_name;
    const char* clip_id;
    const char* content_type;
    const char* stored;
  } cases[] = {
      {"", "clip-1", "audio/wav", "clip-1.wav"},
      {"  ", "clip-1", "audio/x-wav", "clip-1.wav"},
      {"", "clip-1", "audio/mp4", "clip-1.m4a"},
      {"", "clip-1", "audio/x-m4a", "clip-1.m4a"},
      {"", "clip-1", "audio/ogg; codecs=opus", "clip-1.ogg"},
      {"", "clip-1", "audio/webm", "clip-1.webm"},
      {"", "clip-1", "", "clip-1.webm"},
      // A given name follows the clip's own id, so it can never be another clip's file.
      {"take.wav", "clip-1", "audio/mp4", "clip-1_take.wav"},
      {"clip-1.wav", "clip-1", "audio/wav", "clip-1.wav"},
      {"clip-9.wav", "clip-1", "audio/wav", "clip-1_clip-9.wav"},
      {"../../x.wav", "clip-1", "audio/wav", "clip-1_x.wav"},
      {"/etc/passwd", "clip-1", "audio/wav", "clip-1_etc-passwd"},
      {"..\\..\\x.wav", "clip-1", "audio/wav", "clip-1_x.wav"},
      {"My Take (2).wav", "clip-1", "audio/wav", "clip-1_My-Take-2-.wav"},
      {"a - b.wav", "clip-1", "audio/wav", "clip-1_a--b.wav"},
      {"-._note_.-", "clip-1", "audio/wav", "clip-1__note_"},
      {"\xC3\xB1.wav", "clip-1", "audio/wav", "clip-1_wav"},
      {"\xE6\xBC\xA2\xE5\xAD\x97", "clip-9", "audio/wav", "clip-9.wav"},
      {"...", "clip-9", "audio/mp4", "clip-9.m4a"},
      // The clip id comes from outside as well: it never names a path either, and
      // ids that only differ where a file name cannot keep them stay apart.
      {"", "../../evil", "audio/wav", "evil-0fbfd372.wav"},
      {"***", "../../evil", "audio/wav", "evil-0fbfd372.wav"},
      {"", "..\\..\\evil", "audio/wav", "evil-65592c3f.wav"},
      {"***", "///", "audio/wav", "audio-732c4e97.wav"},
      {"", "take_1", "audio/wav", "take-1-9a32fda2.wav"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(journal_file_name(c.file_name, c.clip_id, c.content_type), c.stored)
        << c.file_name << " / " << c.clip_id << " / " << c.content_type;
}

class AudioJournalTest : public StorageTest {
 protected:
  // Builds a full journal input with eight bytes. Each key of extra overrides or adds one field,
  // so a case changes only what it tests.
  Json clip(const std::string& id, Json extra = Json::object()) {
    Json clip = {{"audioBytes", Json::binary({'R', 'I', 'F', 'F', 0, 1, 2, 255})},
                 {"clipId", id},
                 {"contentType", "audio/wav"},
                 {"createdAt", "2026-12-16T20:00:00.000Z"},
                 {"durationSeconds", 2.5},
                 {"fileName", ""},
                 {"noteId", "note-" + id}};
    for (auto& [key, value] : extra.items()) clip[key] = value;
    return clip;
  }
  Json journal(const Json& clip) {
    return call("journal_audio_clip", {{"productionTeam", kTeam}, {"clip", clip}});
  }
  // Sends the entry as JSON text in clipJson; the tests show it is stored exactly as sent.
  Json update(const std::string& id, const Json& entry) {
    return call("update_journaled_audio_clip",
                {{"productionTeam", kTeam}, {"clipId", id}, {"clipJson", entry.dump()}});
  }
  // Also checks that every listing reports the fixture's database path. Ids come back in listed
  // order.
  std::vector<std::string> pending_ids() {
    Json listed = call("load_pending_audio_clips_from_sqlite", {{"productionTeam", kTeam}});
    EXPECT_EQ(listed["databasePath"], database_path().string());
    std::vector<std::string> ids;
    for (const auto& record : listed["clips"]) ids.push_back(record["clipId"]);
    return ids;
  }
  fs::path audio_dir() const { return project_dir() / "audio"; }
};

// A nameless wav clip is stored as its id with ".wav" and listed as pending.
TEST_F(AudioJournalTest, JournalsTheFileAndAnEntryWithDefaults) {
  Json record = journal(clip("clip-1"));
  fs::path file = audio_dir() / "clip-1.wav";
  EXPECT_EQ(read_file(file), std::string("RIFF\x00\x01\x02\xFF", 8));
  EXPECT_EQ(record["clipId"], "clip-1");
  EXPECT_EQ(record["contentType"], "audio/wav");
  EXPECT_EQ(record["databasePath"], database_path().string());
  EXPECT_EQ(record["localPath"], file.string());

  // Stored fields the input left out get defaults, and fileName becomes the stored name.
  // updatedAtUnixMs differs per run, so it is read back and reused in the expected entry and row.
  Json entry = Json::parse(record["clipJson"].get<std::string>());
  int64_t updated_at = entry["updatedAtUnixMs"];
  EXPECT_EQ(entry, (Json{{"clipId", "clip-1"},
                         {"contentType", "audio/wav"},
                         {"createdAt", "2026-12-16T20:00:00.000Z"},
                         {"deviceLabel", ""},
                         {"durationSeconds", 2.5},
                         {"fileName", "clip-1.wav"},
                         {"localPath", file.string()},
                         {"noteId", "note-clip-1"},
                         {"remoteClipId", nullptr},
                         {"source", "desktop"},
                         {"transcriptText", ""},
                         {"transcriptionStatus", "notStarted"},
                         {"updatedAtUnixMs", updated_at},
                         {"uploadStatus", "pendingUpload"},
                         {"uploadedAt", ""}}));
  // Stored compact, keys in alphabetical order.
  EXPECT_EQ(record["clipJson"], entry.dump());
  // A new row has no deletion time, which reads back as NULL.
  EXPECT_EQ(rows("SELECT id, clip_json, local_path, updated_at_unix_ms, deleted_at_unix_ms FROM audio_clips"),
            (Rows{{"clip-1", entry.dump(), file.string(), std::to_string(updated_at), "NULL"}}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"clip-1"}));
}

// Byte values 0 to 255 are written as given; 256 is refused with an error naming audioBytes.
TEST_F(AudioJournalTest, AcceptsBytesAsAnArrayOfValues) {
  Json input = clip("clip-2", {{"fileName", "take.wav"}});
  input["audioBytes"] = Json::array({0, 127, 128, 255});
  journal(input);
  EXPECT_EQ(read_file(audio_dir() / "clip-2_take.wav"), std::string("\x00\x7F\x80\xFF", 4));
  input["audioBytes"] = Json::array({0, 256});
  EXPECT_NE(call_error("journal_audio_clip", {{"productionTeam", kTeam}, {"clip", input}}).find("audioBytes"),
            std::string::npos);
}

// A phone clip with status "downloaded" is stored and readable by id but never pending. Its file
// name comes from the id and audio/mp4, and all eight bytes come back.
TEST_F(AudioJournalTest, APhoneClipIsKeptAndReadableButNeverListed) {
  journal(clip("phone-1", {{"source", "phone"},
                           {"uploadStatus", "downloaded"},
                           {"remoteClipId", "phone-1"},
                           {"contentType", "audio/mp4"},
                           {"transcriptText", "Louder on the bell"},
                           {"transcriptionStatus", "done"},
                           {"deviceLabel", "Props iPhone"}}));
  EXPECT_TRUE(pending_ids().empty());
  Json read = call("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", "phone-1"}});
  EXPECT_EQ(read["fileName"], "phone-1.m4a");
  EXPECT_EQ(read["contentType"], "audio/mp4");
  EXPECT_EQ(read["localPath"], (audio_dir() / "phone-1.m4a").string());
  auto bytes = bytes_from_json(read["audioBytes"], "audioBytes", "test");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->size(), 8u);
}

// Listing is decided by the stored entry. Only source "phone" or uploadStatus "done" or "ignored"
// exclude a clip; non-string values and non-object entries stay listed. Order follows the update
// time, and the 2 ms sleep keeps each timestamp distinct.
TEST_F(AudioJournalTest, ListsUnfinishedDesktopClipsOldestUpdateFirst) {
  struct Case {
    const char* id;
    Json entry;  // what the front end writes back
    bool listed;
  } cases[] = {
      {"no-keys", Json::object(), true},
      {"desktop-pending", {{"source", "desktop"}, {"uploadStatus", "pendingUpload"}}, true},
      {"desktop-failed", {{"source", "desktop"}, {"uploadStatus", "failed"}, {"error", "offline"}}, true},
      {"odd-types", {{"source", 5}, {"uploadStatus", false}}, true},
      {"done", {{"source", "desktop"}, {"uploadStatus", "done"}}, false},
      {"ignored", {{"uploadStatus", "ignored"}}, false},
      {"phone", {{"source", "phone"}, {"uploadStatus", "pendingUpload"}}, false},
      {"not-an-object", Json::array({1}), true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    journal(clip(c.id));
    update(c.id, c.entry);
    if (c.listed) expected.push_back(c.id);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(pending_ids(), expected);

  // A later update moves a clip to the end.
  update("no-keys", {{"uploadStatus", "uploading"}});
  // The update moves "no-keys" to the newest time, so it goes from first to last.
  std::rotate(expected.begin(), expected.begin() + 1, expected.end());
  EXPECT_EQ(pending_ids(), expected);
}

// An update replaces the whole entry text but keeps the row's path. A clip journaled as webm reads
// back as audio/wav once its entry lacks a content type, while its file keeps the .webm name.
TEST_F(AudioJournalTest, UpdatesReplaceTheEntryAndKeepTheFile) {
  Json original = journal(clip("clip-3", {{"contentType", "audio/webm"}}));
  Json record = update("clip-3", {{"uploadStatus", "failed"}, {"error", "Could not reach Vellumark."}});
  // The entry is stored as the page sent it.
  EXPECT_EQ(record["clipJson"], R"({"uploadStatus":"failed","error":"Could not reach Vellumark."})");
  EXPECT_EQ(record["contentType"], "audio/wav") << "an entry without a content type reads as WAV";
  EXPECT_EQ(record["localPath"], original["localPath"]);
  Json read = call("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", "clip-3"}});
  EXPECT_EQ(read["contentType"], "audio/wav");
  EXPECT_EQ(read["fileName"], "clip-3.webm");

  // Journaling the same id again replaces the entry and the path.
  Json again = journal(clip("clip-3", {{"fileName", "retake.wav"}}));
  // Journaling the same id again changes the stored path and still leaves a single row.
  EXPECT_EQ(again["localPath"], (audio_dir() / "clip-3_retake.wav").string());
  EXPECT_EQ(rows("SELECT COUNT(*), local_path FROM audio_clips"),
            (Rows{{"1", (audio_dir() / "clip-3_retake.wav").string()}}));
}

// A clip without a name is stored under its id; a later clip given that very
// name must not replace it, whichever comes first.
TEST_F(AudioJournalTest, NoClipCanTakeAnotherClipsFile) {
  struct Case {
    const char* label;
    Json first, second;
  } cases[] = {
      {"the name of an unnamed clip", clip("desktop-audio-9"),
       clip("phone-4", {{"fileName", "desktop-audio-9.wav"}, {"source", "phone"}})},
      {"an unnamed clip after a named one", clip("phone-5", {{"fileName", "desktop-audio-10.wav"}}),
       clip("desktop-audio-10")},
      {"two clips given one name", clip("phone-6", {{"fileName", "take.wav"}}),
       clip("phone-7", {{"fileName", "take.wav"}})},
  };
  // Different bytes per clip prove that each read returns its own file, not just that the paths
  // differ.
  for (auto& c : cases) {
    c.first["audioBytes"] = Json::binary({'A', 1});
    c.second["audioBytes"] = Json::binary({'B', 2});
    Json first = journal(c.first), second = journal(c.second);
    EXPECT_NE(first["localPath"], second["localPath"]) << c.label;
    for (const auto& [input, bytes] :
         {std::pair{c.first, std::string("A\x01")}, {c.second, std::string("B\x02")}}) {
      Json read = call("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", input["clipId"]}});
      auto got = bytes_from_json(read["audioBytes"], "audioBytes", "test");
      ASSERT_TRUE(got.ok()) << c.label;
      EXPECT_EQ(std::string(got->begin(), got->end()), bytes) << c.label << ": " << input["clipId"];
    }
  }
}

TEST_F(AudioJournalTest, RefusedInputWritesNothing) {
  // Makes the project exist first, so the folder and table checks below look at a real project
  // rather than a missing one.
  call("ensure_project_folder", {{"productionTeam", kTeam}});
  Json empty_bytes = clip("clip-4");
  empty_bytes["audioBytes"] = Json::array();
  struct Case {
    Json clip;
    std::string error;
  } cases[] = {
      {clip(""), "Audio clip id is required."},
      {clip(" \t"), "Audio clip id is required."},
      {empty_bytes, "Audio clip bytes are required."},
  };
  // An id that is empty or only whitespace, empty bytes or a missing noteId is refused before any
  // file or row is written.
  for (const auto& c : cases)
    EXPECT_EQ(call_error("journal_audio_clip", {{"productionTeam", kTeam}, {"clip", c.clip}}), c.error);
  Json no_note = clip("clip-5");
  no_note.erase("noteId");
  EXPECT_NE(call_error("journal_audio_clip", {{"productionTeam", kTeam}, {"clip", no_note}}).find("noteId"),
            std::string::npos);
  EXPECT_TRUE(tree(audio_dir()).empty());
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_clips"), (Rows{{"0"}}));

  // Unknown ids fail both update and read with the same prefix; rfind at position 0 tests only
  // that prefix.
  std::string unknown = call_error("update_journaled_audio_clip",
                                   {{"productionTeam", kTeam}, {"clipId", "never"}, {"clipJson", "{}"}});
  EXPECT_EQ(unknown.rfind("Could not load audio clip journal never: ", 0), 0u) << unknown;
  std::string unread =
      call_error("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", "never"}});
  EXPECT_EQ(unread.rfind("Could not load audio clip journal never: ", 0), 0u) << unread;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_clips"), (Rows{{"0"}}));

  journal(clip("clip-6"));
  // Update text that is not valid JSON is refused, and the earlier entry stays as it was.
  std::string bad_update =
      call_error("update_journaled_audio_clip",
                 {{"productionTeam", kTeam}, {"clipId", "clip-6"}, {"clipJson", "{nope"}});
  EXPECT_EQ(bad_update.rfind("Audio clip clip-6 update is not valid JSON: ", 0), 0u) << bad_update;
  EXPECT_EQ(Json::parse(rows("SELECT clip_json FROM audio_clips")[0][0])["uploadStatus"], "pendingUpload");
}

// Setting deleted_at_unix_ms hides the row from listing, reading and updating, yet the row stays.
// Journaling the id again clears the mark and gives it a newer update time, so it lists after
// "kept".
TEST_F(AudioJournalTest, ARowMarkedDeletedIsInvisibleUntilTheClipIsJournaledAgain) {
  journal(clip("gone"));
  journal(clip("kept"));
  ASSERT_TRUE(exec("UPDATE audio_clips SET deleted_at_unix_ms = 1 WHERE id = 'gone'").ok());
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"kept"}));
  std::string unread =
      call_error("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", "gone"}});
  EXPECT_EQ(unread.rfind("Could not load audio clip journal gone: ", 0), 0u) << unread;
  std::string unupdated = call_error("update_journaled_audio_clip",
                                     {{"productionTeam", kTeam}, {"clipId", "gone"}, {"clipJson", "{}"}});
  EXPECT_EQ(unupdated.rfind("Could not load audio clip journal gone: ", 0), 0u) << unupdated;
  EXPECT_EQ(rows("SELECT deleted_at_unix_ms FROM audio_clips WHERE id = 'gone'"), (Rows{{"1"}}));

  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  journal(clip("gone"));
  EXPECT_EQ(rows("SELECT deleted_at_unix_ms FROM audio_clips WHERE id = 'gone'"), (Rows{{"NULL"}}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"kept", "gone"}));
}

// The trigger makes every insert into audio_clips fail. The file is written before the row, so it
// remains; the retry reuses the same file name and adds the row.
TEST_F(AudioJournalTest, AFailedRowWriteLeavesTheFileAndARetryCompletesTheJournal) {
  call("ensure_project_folder", {{"productionTeam", kTeam}});
  ASSERT_TRUE(exec("CREATE TRIGGER full_disk BEFORE INSERT ON audio_clips BEGIN SELECT RAISE(ABORT, 'disk "
                   "full'); END;")
                  .ok());
  EXPECT_EQ(call_error("journal_audio_clip", {{"productionTeam", kTeam}, {"clip", clip("clip-7")}}),
            "Could not save audio clip journal clip-7: disk full");
  EXPECT_EQ(tree(audio_dir()), (std::vector<std::string>{"clip-7.wav"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM audio_clips"), (Rows{{"0"}}));

  ASSERT_TRUE(exec("DROP TRIGGER full_disk").ok());
  Json record = journal(clip("clip-7"));
  EXPECT_EQ(record["localPath"], (audio_dir() / "clip-7.wav").string());
  EXPECT_EQ(tree(audio_dir()), (std::vector<std::string>{"clip-7.wav"}));
  EXPECT_EQ(pending_ids(), (std::vector<std::string>{"clip-7"}));
}

// One entry that is not JSON fails the whole listing. A row whose file is gone fails its read with
// an error naming the path.
TEST_F(AudioJournalTest, OneMalformedEntryFailsTheListingAndAMissingFileFailsTheRead) {
  journal(clip("good"));
  journal(clip("bad"));
  ASSERT_TRUE(exec("UPDATE audio_clips SET clip_json = 'garbage' WHERE id = 'bad'").ok());
  std::string error = call_error("load_pending_audio_clips_from_sqlite", {{"productionTeam", kTeam}});
  EXPECT_EQ(error.rfind("Audio clip bad is not valid JSON: ", 0), 0u) << error;

  fs::remove(audio_dir() / "good.wav");
  std::string unread =
      call_error("read_journaled_audio_clip", {{"productionTeam", kTeam}, {"clipId", "good"}});
  EXPECT_EQ(unread.rfind("Could not read " + (audio_dir() / "good.wav").string() + ": ", 0), 0u) << unread;
}

}  // namespace
}  // namespace vm
