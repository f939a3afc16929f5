// The clip administration commands, run as a user would from a shell: a phone
// upload from a file, a transcript by hand, the expiry sweep on demand.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "clips.h"
#include "database.h"
#include "note_store.h"
#include "service_harness.h"

namespace vms {
namespace {

using Outcome = testing::ProgramOutcome;

// Runs the service program with one shell-style argument string and returns its exit code and
// captured output.
Outcome run_service(const std::string& args) { return testing::run_service_program(args); }

TEST(ClipCommands, PhoneClipTranscriptAndPurge) {
  // The process id keeps concurrent runs apart, and removing the directory first clears anything a
  // previous run left.
  const auto dir = std::filesystem::temp_directory_path() / ("vms-clip-cli-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // The path is single-quoted because the whole argument list is one string split like a shell
  // line.
  const std::string data = "--data-dir '" + (dir / "data").string() + "'";
  // This file starts with RIFF and WAVE markers so it passes the format check. notes.txt fails
  // that check, and empty.wav is written with zero bytes.
  std::ofstream(dir / "phone.wav") << "RIFF....WAVEfmt pretend audio";
  std::ofstream(dir / "notes.txt") << "not audio at all";
  std::ofstream(dir / "empty.wav");
  // The team and its owner must exist before any clip command can find them.
  ASSERT_EQ(
      run_service(
          "create-team 'Spring Musical' --owner 'Dana Director' --temporary-password 'first-password' " +
          data)
          .code,
      0);

  // Exit code 0 is success and 1 a refused request. Code 2 is a usage error, as for an unparsable
  // --recorded-at or purge-audio without --now. Only a substring of the output is checked.
  struct Case {
    std::string args;
    int code;
    std::string output;
  } cases[] = {
      {"add-phone-clip 'Spring Musical' 'Dana Director' '" + (dir / "phone.wav").string() +
           "' --device-label 'Dana phone' --recorded-at 2026-03-01T19:05:00Z " + data,
       0, "Stored clip-"},
      {"add-phone-clip 'Spring Musical' 'Nobody' '" + (dir / "phone.wav").string() + "' " + data, 1,
       "No such team"},
      {"add-phone-clip 'Spring Musical' 'Dana Director' '" + (dir / "notes.txt").string() + "' " + data, 1,
       "Unsupported audio format."},
      {"add-phone-clip 'Spring Musical' 'Dana Director' '" + (dir / "empty.wav").string() + "' " + data, 1,
       "The uploaded audio is empty."},
      {"add-phone-clip 'Spring Musical' 'Dana Director' '" + (dir / "phone.wav").string() +
           "' --recorded-at soon " + data,
       2, "--recorded-at"},
      {"set-transcript clip-unknown 'sound check' " + data, 1, "No such clip"},
      {"purge-audio " + data, 2, "--now"},
      {"purge-audio --now " + data, 0, "Purged the audio of 0 clip(s)."},
  };
  for (const auto& c : cases) {
    Outcome r = run_service(c.args);
    EXPECT_EQ(r.code, c.code) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.output), std::string::npos) << c.args << "\n" << r.out;
  }

  // Read straight from the SQLite file the commands wrote, to get the ids the service assigned to
  // the one stored clip.
  std::string clip_id, note_id;
  {
    Database db(dir / "data" / "team-service.sqlite3");
    db.read([&](Connection& c) {
      Statement st = c.query("SELECT clip_id, note_id, source, device_label FROM audio_clips");
      ASSERT_TRUE(st.step());
      clip_id = st.text(0);
      note_id = st.text(1);
      EXPECT_EQ(st.text(2), "phone");
      EXPECT_EQ(st.text(3), "Dana phone");
      EXPECT_FALSE(st.step()) << "refused uploads store nothing";
    });
  }
  // Setting the transcript runs the same processing as an engine result, so the linked note gets
  // text and tags.
  Outcome set = run_service("set-transcript " + clip_id + " 'lighting the wash is late' " + data);
  EXPECT_EQ(set.code, 0) << set.out;
  {
    Database db(dir / "data" / "team-service.sqlite3");
    db.read([&](Connection& c) {
      auto team = c.query("SELECT team_id FROM audio_clips WHERE clip_id = ?", clip_id);
      ASSERT_TRUE(team.step());
      auto note = load_note(c, team.text(0), note_id);
      ASSERT_TRUE(note);
      EXPECT_EQ(note->raw_text, "lighting the wash is late");
      // The note's creation time comes from --recorded-at, normalised to millisecond precision.
      EXPECT_EQ(note->created_at, "2026-03-01T19:05:00.000Z");
      EXPECT_EQ(note->tag_ids, Json::array({"lighting"}));
    });
  }
  // The temporary directory is removed only when the test reaches its end.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vms
