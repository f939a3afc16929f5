// Tables of messages between team members: threads (channels and note
// conversations), their linked-note snapshots, participants, messages, read
// states and typing presence.

#include "database.h"
#include "schema_steps.h"

namespace vms {

// Returns one named schema step that creates every messages table in a single SQL batch. A row in
// message_threads is the parent, and notes, participants, messages, read states and typing rows
// all refer to it only through thread_id, with no foreign keys, so removing a thread means
// deleting from each table. Partial unique indexes on (team_id, created_by, client_mutation_id)
// and (thread_id, author_member_id, client_mutation_id) let a retried create find its earlier row,
// while rows with a NULL mutation id are never constrained. The ordering indexes match thread
// listing by team, status and update time, and message reading by creation time then id.
std::vector<SchemaStep> messages_schema_steps() {
  return {
      {"messages-1-threads", R"SQL(
CREATE TABLE message_threads (
  id TEXT PRIMARY KEY, team_id TEXT NOT NULL, kind TEXT NOT NULL, title TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'open', created_by TEXT NOT NULL, created_by_name TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, history_version INTEGER NOT NULL DEFAULT 0,
  client_mutation_id TEXT);
CREATE UNIQUE INDEX message_threads_mutation ON message_threads(team_id, created_by, client_mutation_id)
  WHERE client_mutation_id IS NOT NULL;
CREATE INDEX message_threads_order ON message_threads(team_id, status, updated_ms, id);
CREATE TABLE message_thread_notes (
  thread_id TEXT NOT NULL, note_id TEXT NOT NULL, version INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '',
  submitter_name TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL, PRIMARY KEY (thread_id, note_id));
CREATE TABLE message_participants (
  thread_id TEXT NOT NULL, member_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'active', changed_ms INTEGER NOT NULL, PRIMARY KEY (thread_id, member_id));
CREATE INDEX message_participants_member ON message_participants(member_id, status);
CREATE TABLE messages (
  id TEXT PRIMARY KEY, thread_id TEXT NOT NULL, author_member_id TEXT NOT NULL, author_name TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL, created_ms INTEGER NOT NULL, client_mutation_id TEXT);
CREATE UNIQUE INDEX messages_mutation ON messages(thread_id, author_member_id, client_mutation_id)
  WHERE client_mutation_id IS NOT NULL;
CREATE INDEX messages_order ON messages(thread_id, created_ms, id);
CREATE TABLE message_read_states (
  thread_id TEXT NOT NULL, member_id TEXT NOT NULL, last_read_ms INTEGER NOT NULL,
  last_read_message_id TEXT NOT NULL, PRIMARY KEY (thread_id, member_id));
CREATE TABLE message_typing (
  thread_id TEXT NOT NULL, member_id TEXT NOT NULL, name TEXT NOT NULL DEFAULT '', expires_ms INTEGER NOT NULL,
  PRIMARY KEY (thread_id, member_id));
)SQL"},
  };
}

}  // namespace vms
