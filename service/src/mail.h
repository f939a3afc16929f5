#pragma once
// Outgoing mail. The "log" provider writes each mail to the mail log (table
// and data-directory file) instead of sending it; "none" drops it.

#include <string>

#include "context.h"
#include "json.h"

namespace vms {

struct MailOutcome {
  std::string status;  // logged, skipped, sent, failed
  std::string provider;
  std::optional<std::string> error;
  Json record() const;
};

// In a write transaction. Entries older than the retention time are removed
// first (retention.h).
MailOutcome send_mail(Connection& db, Context& context, const std::string& team_id,
                      const std::string& recipient, const std::string& subject, const std::string& text);

// Writes the data directory's mail file again from the mail log table (after
// old entries were removed). In a write transaction, so no mail is appended
// meanwhile.
void rewrite_mail_file(Connection& db, const Context& context);

}  // namespace vms
