/*
 * Carries out the "log" mail provider. Each mail becomes a row in the mail_log table and an entry
 * appended to a file in the data directory, and that file can be rebuilt from the table. send_mail
 * prunes expired entries before it appends. rewrite_mail_file writes a fresh file beside the old
 * one and then renames it over the old one.
 */
#include "mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>

#include "retention.h"

namespace vms {
namespace {

const char* kMailFile = "mail.log";

// The mail log holds live invite and reset links: it is created readable by
// the service's own user only, whatever the umask.
void make_private_file(const std::filesystem::path& path) {
  // Mode 0600 in open applies only when the file is created; the fchmod also narrows a file that
  // already exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
}

void write_entry(std::ostream& file, int64_t created_ms, const std::string& recipient,
                 const std::string& subject, const std::string& text) {
  // Each entry is a "--- " line with the time, then To and Subject headers, a blank line and the
  // body.
  file << "--- " << iso_from_ms(created_ms) << "\nTo: " << recipient << "\nSubject: " << subject << "\n\n"
       << text << "\n";
}

}  // namespace

Json MailOutcome::record() const {
  // A missing error is written as JSON null.
  return Json{{"status", status}, {"provider", provider}, {"error", error ? Json(*error) : Json(nullptr)}};
}

MailOutcome send_mail(Connection& db, Context& context, const std::string& team_id,
                      const std::string& recipient, const std::string& subject, const std::string& text) {
  // With "none", nothing is stored or written; any other provider value goes on to be logged.
  if (context.settings.mail_provider == "none") return {"skipped", "none", std::nullopt};
  const int64_t now = context.clock.now_ms();
  // Expired entries go first (rewriting the file without them), so the new
  // entry is appended once.
  prune_mail_log(db, context, now);
  db.run(
      "INSERT INTO mail_log (team_id, recipient, subject, text, provider, status, created_ms) "
      "VALUES (?, ?, ?, ?, 'log', 'logged', ?)",
      team_id, recipient, subject, text, now);
  // The file is made private before the stream opens it, so the append never creates it with
  // default permissions.
  make_private_file(context.data_dir / kMailFile);
  std::ofstream file(context.data_dir / kMailFile, std::ios::app);
  write_entry(file, now, recipient, subject, text);
  std::clog << "vellumark-team-service: mail to " << recipient << ": " << subject << std::endl;
  return {"logged", "log", std::nullopt};
}

void rewrite_mail_file(Connection& db, const Context& context) {
  const std::filesystem::path file = context.data_dir / kMailFile;
  const std::filesystem::path fresh = context.data_dir / (std::string(kMailFile) + ".new");
  {
    make_private_file(fresh);
    std::ofstream out(fresh, std::ios::trunc);
    Statement rows = db.query("SELECT created_ms, recipient, subject, text FROM mail_log ORDER BY id");
    while (rows.step()) write_entry(out, rows.int64(0), rows.text(1), rows.text(2), rows.text(3));
    // Checked before the stream closes at the end of the block; if it throws, rename is never
    // reached and the old file stays in place.
    if (!out) throw StorageError("the mail log file could not be written");
  }
  // Renaming swaps the live file in one step, so a reader sees either the old contents or the new
  // ones.
  std::filesystem::rename(fresh, file);
}

}  // namespace vms
