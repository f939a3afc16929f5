// Audio clips over HTTP against the real service, and clip processing with
// its engines: repeat-safe uploads, bad uploads, downloads, expiry, phone
// notes, transcripts written once per outcome, retries, recovery, deletion
// mid-run, and the default engine on synthesised speech in every upload type.

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <thread>

#include "audio_conversion.h"
#include "clips.h"
#include "common/process.h"
#include "encoded_audio.h"
#include "engine_factory.h"
#include "pocketsphinx_engine.h"
#include "processing.h"
#include "service_harness.h"
#include "simple_engines.h"

namespace vms::testing {
namespace {

namespace fs = std::filesystem;
namespace tr = vm::transcription;

// A tiny valid WAV: 0.1 s of silence at 16 kHz.
std::string small_wav() {
  // 3200 bytes is 0.1 s × 16000 samples per second × 2 bytes per 16-bit mono sample, all zero for
  // silence.
  std::string data(3200, '\0');
  std::string w = "RIFF";
  // WAV header fields are little-endian, so the lowest byte is appended first.
  auto u32 = [&w](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(char((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&w](uint16_t v) { w.append({char(v & 0xff), char(v >> 8)}); };
  // The RIFF size counts everything after its own 8 bytes: 36 bytes of header plus the data, 3236
  // here.
  u32(36 + data.size());
  w += "WAVEfmt ";
  // fmt chunk: a 16-byte body, PCM format 1, one channel, 16000 Hz, a byte rate of 32000 (16000 ×
  // 2), a block align of 2 and 16 bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  // Each call builds identical bytes, so tests compare downloads against a fresh small_wav().
  u32(data.size());
  return w + data;
}

// Each test gets its own running service and owner session. The helpers upload over HTTP, list
// clips, find notes, count stored audio and build clip processors on the same service context.
class ClipsHttp : public ::testing::Test {
 protected:
  TestService service;
  Session owner = service.owner_session();

  // The defaults describe a desktop recording with fixed client clip and note ids, so repeated
  // default uploads name the same clip.
  struct Upload {
    std::string body = small_wav();
    std::string type = "audio/wav";
    std::string clip_id = "desktop-audio-1772391600000-aaaa";
    std::string note_id = "1772391600000-aaaa";
    std::string client = "desktop";
    httplib::Headers extra;
    bool declare_size = true;
  };

  // The test's extra headers go in first; the header comment in FileNamesLoseTheirPathSeparators
  // explains why that lets them win. The clip id is sent both as the client clip id and as
  // Idempotency-Key, so the two agree unless a test clears clip_id. declare_size false leaves the
  // size header to the test.
  Answer upload(const Session& s, const Upload& u) {
    httplib::Client client("127.0.0.1", service.port);
    httplib::Headers h = u.extra;
    h.emplace("Authorization", "Bearer " + s.token);
    if (!u.client.empty()) h.emplace("X-Vellumark-Client", u.client);
    if (!u.clip_id.empty()) {
      h.emplace("X-Vellumark-Client-Clip-Id", u.clip_id);
      h.emplace("Idempotency-Key", u.clip_id);
    }
    if (!u.note_id.empty()) h.emplace("X-Vellumark-Note-Id", u.note_id);
    if (u.declare_size) h.emplace("X-Vellumark-Clip-Size-Bytes", std::to_string(u.body.size()));
    h.emplace("X-Vellumark-Duration-Seconds", "0.1");
    h.emplace("X-Vellumark-File-Name", "desktop-note-2026-03-01T19-00-00-000Z.wav");
    h.emplace("X-Vellumark-Local-Created-At", "2026-03-01T19:00:00.000Z");
    auto r = client.Post(service.team_path(s, "/audio-clips"), h, u.body, u.type);
    Answer a;
    // If no response arrives, a default Answer is returned and the callers' status checks fail.
    if (!r) return a;
    a.status = r->status;
    a.headers = r->headers;
    // Parsed without throwing, so a body that is not JSON does not abort the test.
    a.body = Json::parse(r->body, nullptr, false);
    return a;
  }

  Json clips(const Session& s) {
    return service.call("GET", service.team_path(s, "/audio-clips"), &s).body["clips"];
  }

  // Scans the owner's whole note listing for the id, and returns nullopt when the listing does not
  // have it.
  std::optional<Json> note(const std::string& id) {
    Json notes = service.call("GET", service.team_path(owner, "/notes"), &owner).body["notes"];
    for (const auto& n : notes)
      if (n["noteId"] == id) return n;
    return std::nullopt;
  }

  // Stored audio: files in the data directory, or rows on PostgreSQL.
  size_t audio_files() {
    // On PostgreSQL the audio lives in clip_audio rows; -1 stands for a count query that returned
    // no row.
    if (service.db->kind() == StoreKind::postgres)
      return static_cast<size_t>(service.db->read([](Connection& db) {
        Statement st = db.query("SELECT COUNT(*) FROM clip_audio");
        return st.step() ? st.int64(0) : -1;
      }));
    size_t n = 0;
    // The error_code overload turns a missing audio directory into an end iterator, so the count
    // is zero instead of an exception.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(service.dir / "audio", ec);
         it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  }

  // Builds a processor on the test service's shared context, so it sees the clips uploaded over
  // HTTP and uses the test clock.
  ClipProcessor processor(std::unique_ptr<tr::TranscriptionEngine> engine, ProcessingOptions options = {}) {
    return ClipProcessor(*service.context, std::move(engine), options);
  }

  // The default engine's model and espeak-ng, which speaks the test notes.
  static bool speech_tools_installed() {
    return tr::pocketsphinx_model_available("/usr/share/pocketsphinx/model/en-us") &&
           !vm::find_program("espeak-ng").empty();
  }

  // The spoken note both default-engine tests upload, as a WAV in the data folder.
  fs::path spoken_note() {
    const fs::path wav = service.dir / "spoken.wav";
    // Speaks the note into a WAV with a 20-second limit. The leading "sound" should draw the sound
    // tag, and "twelve" is checked in the transcript.
    auto spoken = vm::run_process({"espeak-ng", "-v", "en-us+f2", "-s", "150", "-w", wav.string(),
                                   "sound the body mic is crackling on page twelve"},
                                  {.timeout = std::chrono::seconds(20)});
    // EXPECT rather than ASSERT because the helper returns a value; callers stop on HasFailure().
    EXPECT_EQ(spoken.exit_code, 0);
    return wav;
  }
};

TEST_F(ClipsHttp, RepeatedUploadOfOneClientClipStoresOneClip) {
  // An empty initialiser list means every Upload default.
  Answer first = upload(owner, {});
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body["clip"]["transcriptionStatus"], "uploaded");
  for (int repeat = 0; repeat < 2; ++repeat) {
    Answer again = upload(owner, {});
    // Repeats answer 200 rather than 201 and return the clip stored first.
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["clip"]["clipId"], first.body["clip"]["clipId"]);
  }
  EXPECT_EQ(clips(owner).size(), 1u);
  EXPECT_EQ(audio_files(), 1u);

  Json clip = clips(owner)[0];
  EXPECT_EQ(clip["clientClipId"], "desktop-audio-1772391600000-aaaa");
  EXPECT_EQ(clip["noteId"], "1772391600000-aaaa");
  EXPECT_EQ(clip["source"], "desktop");
  EXPECT_EQ(clip["contentType"], "audio/wav");
  EXPECT_EQ(clip["status"], "available");
  EXPECT_EQ(clip["audioExpired"], false);
  EXPECT_EQ(clip["localCreatedAt"], "2026-03-01T19:00:00.000Z");
  // The purge deadline is thirty days after the clip's local creation time.
  EXPECT_EQ(clip["purgeAfter"], "2026-03-31T19:00:00.000Z");
}

// Each case changes one field of a default upload and expects a given status and message.
TEST_F(ClipsHttp, RefusesBadUploads) {
  Session viewer = service.member_session(owner, "Val Viewer", "viewer");
  Session recorder = service.member_session(owner, "Rae Recorder", "recorder");
  auto with = [](auto change) {
    Upload u;
    change(u);
    return u;
  };
  struct Case {
    const char* what;
    const Session* who;
    Upload upload;
    int status;
    std::string text;
  } cases[] = {
      {"empty body", &owner, with([](Upload& u) { u.body.clear(); }), 400, "The uploaded audio is empty."},
      {"declared size lies", &owner, with([](Upload& u) {
         // The helper's own size header is turned off so that only the false value is sent.
         u.declare_size = false;
         u.extra.emplace("X-Vellumark-Clip-Size-Bytes", "99");
       }),
       400, "Uploaded audio size does not match."},
      {"declared size not a number", &owner, with([](Upload& u) {
         u.declare_size = false;
         u.extra.emplace("X-Vellumark-Clip-Size-Bytes", "12abc");
       }),
       400, "Uploaded audio size does not match."},
      {"unsupported type", &owner, with([](Upload& u) { u.type = "video/mp4"; }), 415,
       "Unsupported audio format."},
      {"text pretending", &owner, with([](Upload& u) { u.type = "text/plain"; }), 415,
       "Unsupported audio format."},
      {"keys disagree", &owner, with([](Upload& u) {
         // Clearing clip_id stops the helper sending a matching pair, so the two different values
         // in extra are the only ones sent.
         u.clip_id.clear();
         u.extra.emplace("X-Vellumark-Client-Clip-Id", "one");
         u.extra.emplace("Idempotency-Key", "two");
       }),
       400, "Idempotency-Key must match X-Vellumark-Client-Clip-Id."},
      {"viewer cannot record", &viewer, {}, 403, "Recording is not enabled for this role."},
  };
  for (const auto& c : cases) {
    Answer a = upload(*c.who, c.upload);
    EXPECT_EQ(a.status, c.status) << c.what << " " << a.body;
    EXPECT_EQ(a.body["message"], c.text) << c.what;
  }
  // Counted after every refused case, so no refusal leaves audio behind.
  EXPECT_EQ(audio_files(), 0u) << "a refused upload leaves nothing behind";

  // A recorder may upload but not list or download.
  EXPECT_EQ(upload(recorder, with([](Upload& u) { u.type = "audio/ogg; codecs=opus"; })).status, 201);
  Answer list = service.call("GET", service.team_path(recorder, "/audio-clips"), &recorder);
  EXPECT_EQ(list.status, 403);
  // A 403 names the capability the role lacks.
  EXPECT_EQ(list.body["requiredCapability"], "canDownloadClips");
  EXPECT_EQ(clips(owner)[0]["contentType"], "audio/ogg");
}

TEST_F(ClipsHttp, FileNamesLoseTheirPathSeparators) {
  Upload u;
  // Both slash and backslash are dropped while the dots stay, as the expected name shows.
  u.extra.emplace("X-Vellumark-File-Name", "../../etc/passwd\\x.wav");
  // httplib keeps the first header of a name; the helper's default comes second.
  Answer a = upload(owner, u);
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(a.body["clip"]["fileName"], "....etcpasswdx.wav");
  EXPECT_EQ(audio_files(), 1u);
}

// Downloads the stored bytes, checks the response headers, then drives the clock past retention.
TEST_F(ClipsHttp, DownloadServesTheBytesUntilTheAudioExpires) {
  Upload u;
  u.extra.emplace("X-Vellumark-File-Name", "Scène \"one\".wav");
  Answer up = upload(owner, u);
  const std::string clip_id = up.body["clip"]["clipId"];
  httplib::Client client("127.0.0.1", service.port);
  httplib::Headers auth{{"Authorization", "Bearer " + owner.token}};
  auto r = client.Get(service.team_path(owner, "/audio-clips/" + clip_id + "/content"), auth);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The body must match the uploaded bytes exactly.
  EXPECT_EQ(r->body, small_wav());
  EXPECT_EQ(r->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "private, no-store");
  EXPECT_EQ(r->get_header_value("Content-Length"), std::to_string(small_wav().size()));
  // The quoted name is plain ASCII without quotes; the full name travels encoded beside it.
  const std::string disposition = r->get_header_value("Content-Disposition");
  // "è" is two UTF-8 bytes and each becomes an underscore, hence "Sc__ne"; the quotes also become
  // underscores. rfind(..., 0) == 0 checks only the prefix.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"Sc__ne _one_.wav\"; filename*=UTF-8''", 0), 0u)
      << disposition;

  Answer unknown = service.call("GET", service.team_path(owner, "/audio-clips/clip-nope/content"), &owner);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["message"], "Audio clip not found.");

  // Thirty days on, the sweep removes the audio and keeps the record.
  service.clock.advance(kAudioRetentionMs - 1);
  EXPECT_EQ(purge_expired_audio(*service.context), 0);
  service.clock.advance(1);
  EXPECT_EQ(purge_expired_audio(*service.context), 1);
  owner = service.sign_in("Spring Musical", "Dana Director");  // a month outlives any access token
  EXPECT_EQ(audio_files(), 0u);
  Json clip = clips(owner)[0];
  EXPECT_EQ(clip["status"], "expired");
  EXPECT_EQ(clip["audioExpired"], true);
  // The clock has moved exactly the retention period, so the expiry time equals the purge deadline
  // asserted in the repeat-upload test.
  EXPECT_EQ(clip["audioExpiredAt"], "2026-03-31T19:00:00.000Z");
  Answer gone = service.call("GET", service.team_path(owner, "/audio-clips/" + clip_id + "/content"), &owner);
  // An expired clip answers 410, unlike the 404 for an unknown id.
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body["message"], "Audio expired.");
}

// A phone upload without clip or note ids gets a service-assigned note, created at upload as a
// version-1 placeholder.
TEST_F(ClipsHttp, PhoneClipGetsItsWaitingNoteAtUpload) {
  Session phone = service.member_session(owner, "Mo Mobile", "mobile");
  Upload u;
  u.client = "phone-app";
  u.clip_id.clear();
  u.note_id.clear();
  Answer a = upload(phone, u);
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.body["clip"]["source"], "phone");
  const std::string note_id = a.body["clip"]["noteId"];
  auto n = note(note_id);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["rawText"],
            "Phone note from Mo Mobile at 2026-03-01 19:00 UTC. Audio saved. Waiting for transcription.");
  EXPECT_EQ((*n)["source"], "phone");
  EXPECT_EQ((*n)["audioClipId"], a.body["clip"]["clipId"]);
  EXPECT_EQ((*n)["remoteClipStatus"], "uploaded");
  EXPECT_EQ((*n)["version"], 1);
  EXPECT_EQ((*n)["submitterName"], "Mo Mobile");

  // Processing replaces the placeholder with the transcript, once.
  auto worker = processor(std::make_unique<tr::FixtureEngine>("", "props need a second umbrella"));
  EXPECT_TRUE(worker.run_once());
  EXPECT_FALSE(worker.run_once());
  n = note(note_id);
  EXPECT_EQ((*n)["rawText"], "props need a second umbrella");
  // The body is the raw text with its first letter capitalised.
  EXPECT_EQ((*n)["body"], "Props need a second umbrella");
  // One write for the transcript raises the version from 1 to 2.
  EXPECT_EQ((*n)["version"], 2);
  EXPECT_EQ((*n)["tagIds"], Json::array({"props"}));
  EXPECT_EQ((*n)["primaryTagId"], "props");
  EXPECT_EQ((*n)["remoteClipStatus"], "done");
  EXPECT_EQ((*n)["aiTaggingStatus"], "done");
  EXPECT_EQ((*n)["aiTagging"]["departmentTags"][0]["id"], "props");
  EXPECT_EQ((*n)["pageRefs"], Json::array());
  EXPECT_TRUE((*n)["processingRevision"].get<std::string>().rfind("audio-processing:audio-job-", 0) == 0);
  Json clip = clips(owner)[0];
  EXPECT_EQ(clip["transcriptionStatus"], "done");
  EXPECT_EQ(clip["transcriptText"], "props need a second umbrella");
  EXPECT_EQ(clip["taggingStatus"], "done");
}

TEST_F(ClipsHttp, TranscriptCreatesAnUnpushedNoteAndSparesEditedText) {
  // Clip 1: a desktop recording whose placeholder never reached the service.
  upload(owner, {});
  // Clip 2: a pushed note that a person has since edited.
  service.clock.advance(1);  // clips of one millisecond are ordered by their random ids
  Upload second;
  second.clip_id = "desktop-audio-2";
  second.note_id = "1772391600001-bbbb";
  upload(owner, second);
  // A null baseVersion creates the note, hence 201; userTextEditedAt marks the text as a person's.
  Json edited{{"rawText", "Sound: my own words"},
              {"body", "my own words"},
              {"baseVersion", nullptr},
              {"createdAt", "2026-03-01T19:00:00.000Z"},
              {"userTextEditedAt", "2026-03-01T19:00:05.000Z"},
              {"contentRevision", 2},
              {"audioClipId", nullptr},
              {"tagIds", Json::array({"sound"})}};
  ASSERT_EQ(service.call("PUT", service.team_path(owner, "/notes/1772391600001-bbbb"), &owner, edited).status,
            201);

  auto worker = processor(std::make_unique<tr::FixtureEngine>("", "lighting cue 42 is late"));
  // One run per clip; the transcript applies to both.
  EXPECT_TRUE(worker.run_once());
  EXPECT_TRUE(worker.run_once());

  // The first clip's note never existed, so processing creates it at version 1. It takes the
  // upload's local creation time and the uploader as submitter.
  auto made = note("1772391600000-aaaa");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)["rawText"], "lighting cue 42 is late");
  EXPECT_EQ((*made)["version"], 1);
  EXPECT_EQ((*made)["createdAt"], "2026-03-01T19:00:00.000Z");
  EXPECT_EQ((*made)["submitterName"], "Dana Director");
  EXPECT_EQ((*made)["contentRevision"], 1);
  EXPECT_EQ((*made)["tagIds"], Json::array({"lighting"}));

  // The edited note keeps its text, tags and contentRevision, but gains the clip link and done
  // status in a write that brings it to version 2.
  auto kept = note("1772391600001-bbbb");
  EXPECT_EQ((*kept)["rawText"], "Sound: my own words");
  EXPECT_EQ((*kept)["tagIds"], Json::array({"sound"}));
  EXPECT_EQ((*kept)["remoteClipStatus"], "done");
  EXPECT_EQ((*kept)["audioClipId"], clips(owner)[1]["clipId"]);
  EXPECT_EQ((*kept)["contentRevision"], 2);
  EXPECT_EQ((*kept)["version"], 2);
  EXPECT_EQ(clips(owner)[1]["transcriptText"], "lighting cue 42 is late");
}

// Each failed attempt schedules the next one 30 seconds away, so run_once finds nothing until the
// clock passes it. The third failure is final.
TEST_F(ClipsHttp, FailedEngineRetriesTwiceThenFailsHonestly) {
  Upload u;
  u.client = "phone-app";
  u.clip_id.clear();
  u.note_id.clear();
  const std::string note_id = upload(owner, u).body["clip"]["noteId"];
  auto worker = processor(std::make_unique<tr::UnavailableEngine>());
  const char* expected[] = {"retrying", "retrying", "failed"};
  for (const char* status : expected) {
    EXPECT_TRUE(worker.run_once());
    EXPECT_EQ(clips(owner)[0]["transcriptionStatus"], status);
    EXPECT_FALSE(worker.run_once()) << "the next attempt waits";
    service.clock.advance(30000);
  }
  EXPECT_FALSE(worker.run_once());
  auto n = note(note_id);
  EXPECT_EQ((*n)["remoteClipStatus"], "failed");
  EXPECT_EQ((*n)["version"], 2) << "one write for the failure, none for the retries";
  EXPECT_EQ((*n)["rawText"].get<std::string>().rfind("Phone note from", 0), 0u);

  // Silence is a failure at once, never a retry.
  service.clock.advance(1);
  upload(owner, {});
  // /bin/true exits 0 with no output, an empty transcript that fails the clip at once.
  auto silent = processor(std::make_unique<tr::CommandEngine>(std::vector<std::string>{"/bin/true"}));
  EXPECT_TRUE(silent.run_once());
  EXPECT_EQ(clips(owner)[1]["transcriptionStatus"], "failed");
}

TEST_F(ClipsHttp, ClipsLeftMidRunAreTakenUpAgain) {
  upload(owner, {});
  // Marks the clip as running without any processor, the state a stopped worker leaves behind.
  service.db->write(
      [&](Connection& db) { db.run("UPDATE audio_clips SET transcription_status = 'transcribing'"); });
  auto idle = processor(std::make_unique<tr::FixtureEngine>("", "sound check"));
  EXPECT_FALSE(idle.run_once()) << "a running clip is not taken twice";
  // Recovery moves each running clip back to retrying and returns how many it moved.
  EXPECT_EQ(recover_interrupted_clips(*service.context), 1);
  EXPECT_EQ(clips(owner)[0]["transcriptionStatus"], "retrying");
  EXPECT_TRUE(idle.run_once());
  EXPECT_EQ(clips(owner)[0]["transcriptionStatus"], "done");
}

TEST_F(ClipsHttp, ClipDeletedMidProcessingLeavesNoNote) {
  // Desktop recording, never pushed, deleted while the engine runs.
  Answer up = upload(owner, {});
  const std::string clip_id = up.body["clip"]["clipId"];
  ProcessingOptions fast;
  // The worker checks for deletion every 20 ms while the engine runs.
  fast.cancel_poll = std::chrono::milliseconds(20);
  auto worker = processor(std::make_unique<tr::CommandEngine>(
                              std::vector<std::string>{"/bin/sh", "-c", "sleep 5; echo lighting cue one"}),
                          fast);
  std::thread run([&] { worker.run_once(); });
  // Waits up to 2 s (200 × 10 ms) for the worker to claim the clip.
  for (int i = 0; i < 200 && clips(owner)[0]["transcriptionStatus"] != "transcribing"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto started = std::chrono::steady_clock::now();
  Answer del = service.call("DELETE", service.team_path(owner, "/audio-clips/" + clip_id), &owner,
                            Json{{"clientDeletedAt", "2026-03-01T19:01:00.000Z"}});
  run.join();
  // The command sleeps 5 s, so finishing under 4 s shows the engine was stopped on deletion.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "the engine was stopped";
  EXPECT_EQ(del.status, 200);
  // deletedAt takes the service clock, not the clientDeletedAt the request sent.
  EXPECT_EQ(del.body["clip"]["deletedAt"], "2026-03-01T19:00:00.000Z");
  EXPECT_FALSE(note("1772391600000-aaaa"));
  EXPECT_TRUE(clips(owner).empty());
  EXPECT_EQ(audio_files(), 0u);

  // Repeat-safe, and only for note deleters.
  EXPECT_EQ(service.call("DELETE", service.team_path(owner, "/audio-clips/" + clip_id), &owner).body["clip"],
            nullptr);
  Session member = service.member_session(owner, "Morgan Member", "member");
  Answer refused = service.call("DELETE", service.team_path(member, "/audio-clips/" + clip_id), &member);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body["message"], "This role cannot delete note audio.");
}

// Both notes are placeholders written at upload. Only the second is then saved by a person, and
// deleting its clip leaves it alive.
TEST_F(ClipsHttp, DeletingAClipTombstonesANoteOnlyTheServiceWrote) {
  Upload phone;
  phone.client = "phone-app";
  phone.clip_id.clear();
  phone.note_id.clear();
  Answer a = upload(owner, phone);
  Answer b = upload(owner, phone);
  const std::string untouched = a.body["clip"]["noteId"], saved = b.body["clip"]["noteId"];
  // Someone saves the second note after upload.
  Json n = *note(saved);
  // baseVersion set to the current version makes this an update of the existing note, hence 200.
  n["baseVersion"] = n["version"];
  n["rawText"] = "Props: second umbrella";
  ASSERT_EQ(service.call("PUT", service.team_path(owner, "/notes/" + saved), &owner, n).status, 200);

  service.call("DELETE",
               service.team_path(owner, "/audio-clips/" + a.body["clip"]["clipId"].get<std::string>()),
               &owner);
  service.call("DELETE",
               service.team_path(owner, "/audio-clips/" + b.body["clip"]["clipId"].get<std::string>()),
               &owner);
  EXPECT_FALSE((*note(untouched))["deletedAt"].is_null());
  EXPECT_TRUE((*note(saved))["deletedAt"].is_null());
}

TEST_F(ClipsHttp, SetTranscriptDrivesProcessingByHand) {
  Answer up = upload(owner, {});
  // The surrounding spaces do not stop the text being classified as costumes.
  EXPECT_TRUE(apply_transcript(*service.context, up.body["clip"]["clipId"], "  costumes the quick change  "));
  EXPECT_EQ((*note("1772391600000-aaaa"))["tagIds"], Json::array({"costumes"}));
  // An unknown clip id returns false.
  EXPECT_FALSE(apply_transcript(*service.context, "clip-unknown", "text"));
}

// The default engine end to end: speech made with espeak-ng, uploaded like a
// desktop recording, transcribed in-process, classified, written to the note.
TEST_F(ClipsHttp, DefaultEngineTranscribesSpokenNote) {
  if (!speech_tools_installed()) GTEST_SKIP() << "speech model or espeak-ng not installed";
  const fs::path wav = spoken_note();
  // Stops here if speech synthesis failed, because the WAV may not exist.
  ASSERT_FALSE(HasFailure());
  std::ifstream in(wav, std::ios::binary);
  Upload u;
  u.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  ASSERT_EQ(upload(owner, u).status, 201);

  tr::EngineSettings settings;
  // The engine is given a working folder inside the test's data directory.
  settings.work_dir = service.dir / "speech-models";
  auto worker = processor(tr::make_engine(settings));
  EXPECT_TRUE(worker.run_once());
  Json clip = clips(owner)[0];
  ASSERT_EQ(clip["transcriptionStatus"], "done") << clip;
  const std::string text = clip["transcriptText"];
  // Only key words are checked, since recognition of synthetic speech may differ word by word.
  EXPECT_NE(text.find("sound"), std::string::npos) << text;
  EXPECT_NE(text.find("twelve"), std::string::npos) << text;
  auto n = note("1772391600000-aaaa");
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)["rawText"], text);
  EXPECT_EQ((*n)["primaryTagId"], "sound");
}

// Every compressed type phones and browsers upload, made at test time from the
// same spoken note, is decoded and transcribed; a damaged file of each type
// fails its clip at once, without retries.
TEST_F(ClipsHttp, DefaultEngineTranscribesEveryCompressedType) {
  if (!speech_tools_installed()) GTEST_SKIP() << "speech model or espeak-ng not installed";
  const fs::path wav = spoken_note();
  ASSERT_FALSE(HasFailure());
  // Decodes the spoken WAV to samples at the recogniser's rate, the input each type is encoded
  // from.
  auto speech = tr::convert_for_recogniser(wav);
  ASSERT_TRUE(speech.ok) << speech.error;

  tr::EngineSettings settings;
  settings.work_dir = service.dir / "speech-models";
  auto worker = processor(tr::make_engine(settings));
  int n = 0;
  for (const auto& type : tr::testing::compressed_upload_types()) {
    const fs::path file = service.dir / (std::string("spoken") + type.suffix);
    const std::string why_not = tr::testing::encode_audio(speech.samples, tr::kRecogniserRate, type, file);
    // A type whose encoder is unavailable is reported in gtest's output style and skipped, not
    // failed.
    if (!why_not.empty()) {
      std::cout << "[ skipped  ] " << type.content_type << ": " << why_not << "\n";
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    const std::string encoded{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    struct Case {
      const char* label;
      std::string body;
      const char* status;
    } cases[] = {
        {"intact", encoded, "done"},
        {"damaged", encoded.substr(0, 64) + std::string(encoded.size() - 64, '\x5a'), "failed"},
    };
    for (const auto& c : cases) {
      // Each upload is one millisecond later so back() is the newest clip.
      service.clock.advance(1);
      ++n;
      Upload u;
      u.body = c.body;
      u.type = type.content_type;
      // n makes each clip and note id unique, so no upload repeats an earlier idempotency key.
      u.clip_id = "desktop-audio-17723916000" + std::to_string(10 + n) + "-aaaa";
      u.note_id = "17723916000" + std::to_string(10 + n) + "-aaaa";
      ASSERT_EQ(upload(owner, u).status, 201) << type.content_type;
      EXPECT_TRUE(worker.run_once());
      Json clip = clips(owner).back();
      ASSERT_EQ(clip["transcriptionStatus"], c.status)
          << type.content_type << ", " << c.label << ": " << clip;
      if (std::string(c.status) != "done") continue;
      // Lossy encoding may change a word or two; these survive every type.
      const std::string text = clip["transcriptText"];
      for (const char* word : {"sound", "crackling", "page"})
        EXPECT_NE(text.find(word), std::string::npos) << type.content_type << ": " << text;
    }
  }
  // Nothing is waiting, so every damaged clip failed on its first attempt instead of being
  // scheduled for retry.
  EXPECT_FALSE(worker.run_once()) << "no clip is left to retry";
}

TEST_F(ClipsHttp, ARecorderCannotOverwriteANoteByNamingItOnAnUpload) {
  ASSERT_EQ(service
                .call("PUT", service.team_path(owner, "/notes/n-owner"), &owner,
                      Json{{"rawText", "Lighting: cue 5 is late"}, {"baseVersion", nullptr}})
                .status,
            201);
  Session recorder = service.member_session(owner, "Riley Recorder", "recorder");
  Upload named;
  named.client = "phone";
  named.clip_id = "phone-clip-1";
  named.note_id = "n-owner";
  // The recorder names the owner's note, but the service links the clip to a different note id.
  Answer up = upload(recorder, named);
  ASSERT_EQ(up.status, 201);
  EXPECT_NE(up.body["clip"]["noteId"], "n-owner");
  // A recorder's clip for a note nobody has stored yet stays linked to it.
  Upload own;
  own.client = "phone";
  own.clip_id = "phone-clip-2";
  own.note_id = "n-recorder-own";
  EXPECT_EQ(upload(recorder, own).body["clip"]["noteId"], "n-recorder-own");

  auto worker = processor(std::make_unique<tr::FixtureEngine>("", "sound the recorder words"));
  // Runs until no clip is waiting, which processes both of the recorder's clips.
  while (worker.run_once()) {
  }
  EXPECT_EQ((*note("n-owner"))["rawText"], "Lighting: cue 5 is late");
  EXPECT_EQ((*note("n-recorder-own"))["rawText"], "sound the recorder words");
}

// A person sets the transcript while the engine is still working on the clip:
// whatever the engine then reports, the person's words stand and the clip is done.
TEST_F(ClipsHttp, APersonsTranscriptWinsOverTheEngineStillRunning) {
  const std::vector<std::pair<std::string, std::string>> engines = {
      {"engine fails", "sleep 1; exit 3"},
      {"engine hears other words", "sleep 1; echo props the engine words"},
  };
  int n = 0;
  for (const auto& [label, script] : engines) {
    Upload u;
    u.clip_id = "desktop-audio-" + std::to_string(++n);
    u.note_id = "n-person-" + std::to_string(n);
    const std::string clip_id = upload(owner, u).body["clip"]["clipId"];
    ProcessingOptions fast;
    fast.cancel_poll = std::chrono::milliseconds(20);
    // With a single attempt, a failing engine cannot leave a retry pending after the join.
    fast.max_attempts = 1;
    auto worker = processor(
        std::make_unique<tr::CommandEngine>(std::vector<std::string>{"/bin/sh", "-c", script}), fast);
    std::thread run([&] { worker.run_once(); });
    auto status = [&] {
      for (const auto& c : clips(owner))
        if (c["clipId"] == clip_id) return c["transcriptionStatus"].get<std::string>();
      return std::string();
    };
    // Waits up to 3 s (300 × 10 ms) for the worker to claim the clip before the person's
    // transcript is applied.
    for (int i = 0; i < 300 && status() != "transcribing"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(apply_transcript(*service.context, clip_id, "sound the person's words")) << label;
    run.join();
    // After the engine returns, by failing or with other words, the clip stays done with the
    // person's text.
    EXPECT_EQ(status(), "done") << label;
    auto written = note(u.note_id);
    ASSERT_TRUE(written) << label;
    EXPECT_EQ((*written)["rawText"], "sound the person's words") << label;
    EXPECT_EQ((*written)["remoteClipStatus"], "done") << label;
  }
}

}  // namespace
}  // namespace vms::testing
