/*
 * Registers the storage commands in the command table, each as a closure run on the main thread.
 * Each closure reads its named arguments, calls the storage function with the services' documents
 * directory and turns the storage result into the command's result. Two helpers cover the common
 * shapes, team only and team plus one text argument, so most registrations just name the command,
 * its argument key and the function.
 */
#include "storage/storage_commands.h"

#include "storage/audio_journal.h"
#include "storage/project.h"
#include "storage/project_recovery.h"
#include "storage/sqlite.h"

namespace vm {

namespace {

// A failure passes on its error text unchanged. A success moves the ordered record out as the
// command's value, keeping its key order.
CommandResult to_result(Result<OrderedJson> record) {
  if (!record) return fail(record.error());
  return std::move(*record);
}

using TeamCommand = Result<OrderedJson> (*)(const std::filesystem::path&, std::string_view);
using TeamTextCommand = Result<OrderedJson> (*)(const std::filesystem::path&, std::string_view,
                                                std::string_view);

// A command whose only argument is the team.
void add_team_command(CommandTable& table, const std::string& name, TeamCommand command) {
  // The command name is captured and passed to arg_string with each argument key, and the function
  // pointer is captured by value.
  table.add(name, CommandThread::Main,
            [name, command](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(team, arg_string(args, "productionTeam", name));
              return to_result(command(ctx.services.documents_dir, team));
            });
}

// A command taking the team and one text argument.
void add_team_text_command(CommandTable& table, const std::string& name, const char* argument,
                           TeamTextCommand command) {
  table.add(name, CommandThread::Main,
            [name, argument, command](const Json& args, CommandContext& ctx) -> CommandResult {
              // Arguments are read in order, and the first missing or invalid one ends the command
              // through VM_TRY before any storage work starts.
              VM_TRY(team, arg_string(args, "productionTeam", name));
              VM_TRY(text, arg_string(args, argument, name));
              return to_result(command(ctx.services.documents_dir, team, text));
            });
}

}  // namespace

void register_storage_commands(CommandTable& table) {
  table.add("ensure_project_folder", CommandThread::Main,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(team, arg_string(args, "productionTeam", "ensure_project_folder"));
              // Unlike the others, this command answers with the folder record built by
              // project_folder_info, not with a storage record.
              VM_TRY(folder, ensure_project_folder(ctx.services.documents_dir, team));
              return Json(project_folder_info(folder));
            });
  add_team_command(table, "sqlite_health_check", sqlite_health_check);
  add_team_text_command(table, "migrate_local_state_to_sqlite", "localStateJson",
                        migrate_local_state_to_sqlite);
  add_team_text_command(table, "save_local_state_to_sqlite", "localStateJson", save_local_state_to_sqlite);
  add_team_command(table, "load_local_state_from_sqlite", load_local_state_from_sqlite);
  add_team_command(table, "load_sync_operations_from_sqlite", load_sync_operations_from_sqlite);
  add_team_text_command(table, "save_sync_operation_to_sqlite", "operationJson",
                        save_sync_operation_to_sqlite);
  add_team_text_command(table, "remove_sync_operation_from_sqlite", "operationId",
                        remove_sync_operation_from_sqlite);
  table.add("journal_audio_clip", CommandThread::Main,
            [](const Json& args, CommandContext& ctx) -> CommandResult {
              VM_TRY(team, arg_string(args, "productionTeam", "journal_audio_clip"));
              // The clip argument is read as an object, not as text.
              VM_TRY(clip, arg_object(args, "clip", "journal_audio_clip"));
              return to_result(journal_audio_clip(ctx.services.documents_dir, team, clip));
            });
  add_team_command(table, "load_pending_audio_clips_from_sqlite", load_pending_audio_clips_from_sqlite);
  add_team_text_command(table, "read_journaled_audio_clip", "clipId", read_journaled_audio_clip);
  // Takes three text arguments, so neither helper fits and each one is read by hand.
  table.add(
      "update_journaled_audio_clip", CommandThread::Main,
      [](const Json& args, CommandContext& ctx) -> CommandResult {
        const char* name = "update_journaled_audio_clip";
        VM_TRY(team, arg_string(args, "productionTeam", name));
        VM_TRY(clip_id, arg_string(args, "clipId", name));
        VM_TRY(clip_json, arg_string(args, "clipJson", name));
        return to_result(update_journaled_audio_clip(ctx.services.documents_dir, team, clip_id, clip_json));
      });
  add_team_command(table, "export_project_recovery_bundle", export_project_recovery_bundle);
}

}  // namespace vm
