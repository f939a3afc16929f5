/*
 * Registers three account administration commands: create-team, set-temporary-password and
 * list-mail. Each command checks its arguments, reads a temporary password given inline or from a
 * file or standard input, and then runs one database read or write through the Context. Exit codes
 * follow one pattern: 2 for a usage or input problem, 1 when the database refuses or finds no
 * match, and 0 on success, with the result written to out.
 */
#include <fstream>
#include <iostream>

#include "admin_commands.h"
#include "api_error.h"
#include "credentials.h"
#include "teams.h"

namespace vms {
namespace {

// A password given on the command line can be read by every user of the
// machine from the process list while the command runs; scripts pass it in a
// file (readable by them alone) or on standard input ("-") instead. Only the
// first line counts, without its line ending.
std::optional<std::string> read_password_file(const std::string& source, std::ostream& err) {
  std::string line;
  if (source == "-") {
    std::getline(std::cin, line);
  } else {
    std::ifstream file(source);
    if (!file) {
      err << "The password file " << source << " could not be read.\n";
      return std::nullopt;
    }
    std::getline(file, line);
  }
  // Strips a carriage return left by a file saved with CRLF endings, so "secret\r\n" yields
  // "secret"; an empty first line, or nothing read at all from standard input, is reported as no
  // password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    err << "The password file " << source << " holds no password.\n";
    return std::nullopt;
  }
  return line;
}

// The temporary password from exactly one of `inline_value` (when `has_inline`)
// and --temporary-password-file.
std::optional<std::string> temporary_password(const AdminArgs& args, bool has_inline,
                                              const std::string& inline_value, std::ostream& err) {
  const bool has_file = !args.option("temporary-password-file").empty();
  // Equal values mean both sources or neither were given, and either case is refused rather than
  // picking one.
  if (has_inline == has_file) {
    err << "Give the temporary password once: as an argument or with --temporary-password-file FILE (- reads "
           "it "
           "from standard input).\n";
    return std::nullopt;
  }
  if (has_file) return read_password_file(args.option("temporary-password-file"), err);
  return inline_value;
}

}  // namespace

std::vector<AdminCommand> account_admin_commands() {
  std::vector<AdminCommand> commands;

  commands.push_back(
      AdminCommand{"create-team",
                   "create-team NAME --owner OWNER_NAME (--temporary-password PASSWORD | "
                   "--temporary-password-file FILE|-) "
                   "[--max-members N] --data-dir DIR",
                   {},
                   [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
                     if (args.positional.size() != 1 || args.option("owner").empty()) {
                       err << "create-team needs NAME, --owner and a temporary password.\n";
                       return 2;
                     }
                     // Presence is tested with count because option() returns "" both for an
                     // absent option and for one given an empty value; only this way is an
                     // explicit empty password told apart and refused.
                     const bool has_inline = args.options.count("temporary-password") > 0;
                     if (has_inline && args.option("temporary-password").empty()) {
                       err << "The temporary password cannot be empty.\n";
                       return 2;
                     }
                     std::optional<std::string> password =
                         temporary_password(args, has_inline, args.option("temporary-password"), err);
                     if (!password) return 2;
                     std::optional<int64_t> max_members;
                     if (!args.option("max-members").empty()) {
                       try {
                         // stoll throws on text with no leading number or a value that does not
                         // fit; the empty catch leaves max_members unset, so the check below
                         // reports those cases along with zero and negative values.
                         max_members = std::stoll(args.option("max-members"));
                       } catch (...) {
                       }
                       if (!max_members || *max_members < 1) {
                         err << "--max-members must be a positive number.\n";
                         return 2;
                       }
                     }
                     // The hash is computed before the write begins, so the write callback does
                     // only database work; create_team failures arrive as ApiError and become exit
                     // code 1.
                     std::string hash = hash_password(*password);
                     try {
                       CreatedTeam created = context.db.write([&](Connection& db) {
                         return create_team(db, context.clock, args.positional[0], args.option("owner"), hash,
                                            max_members);
                       });
                       out << "team " << created.team_id << "\nowner " << created.owner_id << "\n";
                       return 0;
                     } catch (const ApiError& e) {
                       err << e.text << "\n";
                       return 1;
                     }
                   }});

  commands.push_back(AdminCommand{
      "set-temporary-password",
      "set-temporary-password TEAM MEMBER (PASSWORD | --temporary-password-file FILE|-) --data-dir DIR",
      {},
      [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
        if (args.positional.size() != 2 && args.positional.size() != 3) {
          err << "set-temporary-password needs TEAM, MEMBER and a password.\n";
          return 2;
        }
        // A third positional is the inline password; with only two, the password must come from
        // --temporary-password-file.
        const bool has_inline = args.positional.size() == 3;
        if (has_inline && args.positional[2].empty()) {
          err << "The temporary password cannot be empty.\n";
          return 2;
        }
        std::optional<std::string> password =
            temporary_password(args, has_inline, has_inline ? args.positional[2] : "", err);
        if (!password) return 2;
        std::string hash = hash_password(*password);
        bool done = context.db.write([&](Connection& db) {
          auto team = find_team_by_name(db, args.positional[0]);
          // TEAM and MEMBER each accept a name or an id: the name lookup is tried first, and the
          // id lookup only when it finds nothing.
          if (!team) team = find_team(db, args.positional[0]);
          if (!team) return false;
          auto member = find_member_by_name(db, team->id, args.positional[1]);
          if (!member) member = find_member(db, args.positional[1]);
          // The id lookup is not scoped to the team, so the member's team_id must match, and a
          // deleted member is refused; every refusal returns false and ends as one "No such team
          // member" message with exit 1.
          if (!member || member->team_id != team->id || member->deleted_ms) return false;
          set_temporary_password(db, member->id, hash);
          return true;
        });
        if (!done) {
          err << "No such team member.\n";
          return 1;
        }
        out << "Temporary password set; the member chooses a personal one at the next sign-in.\n";
        return 0;
      }});

  commands.push_back(
      AdminCommand{"list-mail",
                   "list-mail [--team TEAM] --data-dir DIR",
                   {},
                   [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream&) {
                     context.db.read([&](Connection& db) {
                       std::string team_id;
                       if (!args.option("team").empty()) {
                         auto team = find_team_by_name(db, args.option("team"));
                         // An unknown team name is used as the team id itself, so --team accepts
                         // either.
                         team_id = team ? team->id : args.option("team");
                       }
                       // The "? = ''" test lets one statement serve both cases: with no --team,
                       // team_id is empty and every logged mail is listed; otherwise only that
                       // team's mails are listed.
                       Statement st = db.query(
                           "SELECT created_ms, recipient, subject, text FROM mail_log WHERE ? = '' OR "
                           "team_id = ? ORDER BY id",
                           team_id, team_id);
                       while (st.step()) {
                         out << "--- " << iso_from_ms(st.int64(0)) << "\nTo: " << st.text(1)
                             << "\nSubject: " << st.text(2) << "\n\n"
                             << st.text(3) << "\n";
                       }
                     });
                     return 0;
                   }});

  return commands;
}

}  // namespace vms
