#include "mail.h"

#include <fstream>
#include <iostream>

namespace vms {

Json MailOutcome::record() const {
  return Json{{"status", status}, {"provider", provider}, {"error", error ? Json(*error) : Json(nullptr)}};
}

MailOutcome send_mail(Connection& db, Context& context, const std::string& team_id, const std::string& recipient,
                      const std::string& subject, const std::string& text) {
  if (context.settings.mail_provider == "none") return {"skipped", "none", std::nullopt};
  const int64_t now = context.clock.now_ms();
  db.run(
      "INSERT INTO mail_log (team_id, recipient, subject, text, provider, status, created_ms) "
      "VALUES (?, ?, ?, ?, 'log', 'logged', ?)",
      team_id, recipient, subject, text, now);
  std::ofstream file(context.data_dir / "mail.log", std::ios::app);
  file << "--- " << iso_from_ms(now) << "\nTo: " << recipient << "\nSubject: " << subject << "\n\n" << text << "\n";
  std::clog << "vellumark-team-service: mail to " << recipient << ": " << subject << std::endl;
  return {"logged", "log", std::nullopt};
}

}  // namespace vms
