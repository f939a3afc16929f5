#include "admin_commands.h"
#include "api_error.h"
#include "credentials.h"
#include "teams.h"

namespace vms {

std::vector<AdminCommand> account_admin_commands() {
  std::vector<AdminCommand> commands;

  commands.push_back(AdminCommand{
      "create-team",
      "create-team NAME --owner OWNER_NAME --temporary-password PASSWORD [--max-members N] --data-dir DIR",
      {},
      [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
        if (args.positional.size() != 1 || args.option("owner").empty() ||
            args.option("temporary-password").empty()) {
          err << "create-team needs NAME, --owner and --temporary-password.\n";
          return 2;
        }
        std::optional<int64_t> max_members;
        if (!args.option("max-members").empty()) {
          try {
            max_members = std::stoll(args.option("max-members"));
          } catch (...) {
          }
          if (!max_members || *max_members < 1) {
            err << "--max-members must be a positive number.\n";
            return 2;
          }
        }
        std::string hash = hash_password(args.option("temporary-password"));
        try {
          CreatedTeam created = context.db.write([&](Connection& db) {
            return create_team(db, context.clock, args.positional[0], args.option("owner"), hash, max_members);
          });
          out << "team " << created.team_id << "\nowner " << created.owner_id << "\n";
          return 0;
        } catch (const ApiError& e) {
          err << e.text << "\n";
          return 1;
        }
      }});

  commands.push_back(AdminCommand{
      "set-temporary-password", "set-temporary-password TEAM MEMBER PASSWORD --data-dir DIR", {},
      [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream& err) {
        if (args.positional.size() != 3) {
          err << "set-temporary-password needs TEAM, MEMBER and PASSWORD.\n";
          return 2;
        }
        std::string hash = hash_password(args.positional[2]);
        bool done = context.db.write([&](Connection& db) {
          auto team = find_team_by_name(db, args.positional[0]);
          if (!team) team = find_team(db, args.positional[0]);
          if (!team) return false;
          auto member = find_member_by_name(db, team->id, args.positional[1]);
          if (!member) member = find_member(db, args.positional[1]);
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

  commands.push_back(AdminCommand{
      "list-mail", "list-mail [--team TEAM] --data-dir DIR", {},
      [](const AdminArgs& args, Context& context, std::ostream& out, std::ostream&) {
        context.db.read([&](Connection& db) {
          std::string team_id;
          if (!args.option("team").empty()) {
            auto team = find_team_by_name(db, args.option("team"));
            team_id = team ? team->id : args.option("team");
          }
          Statement st = db.query(
              "SELECT created_ms, recipient, subject, text FROM mail_log WHERE ? = '' OR team_id = ? ORDER BY id",
              team_id, team_id);
          while (st.step()) {
            out << "--- " << iso_from_ms(st.int64(0)) << "\nTo: " << st.text(1) << "\nSubject: " << st.text(2)
                << "\n\n"
                << st.text(3) << "\n";
          }
        });
        return 0;
      }});

  return commands;
}

}  // namespace vms
