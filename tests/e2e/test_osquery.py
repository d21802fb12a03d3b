"""osquery queries on the command channel end to end: the agent writes out
the embedded osqueryi.exe (the project's stand-in unless the build embeds
another), runs it and sends back its rows."""

import json
import os
import time
import unittest
from pathlib import Path

from harness import ConnectedAgentTestCase, prefix_processes

EMBEDDED = Path(os.environ["STELVIK_EMBEDDED_OSQUERYI"])


def wire(value):
    """The agent's wire text of a JSON value (no HTML characters here)."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


class OsqueryTest(ConnectedAgentTestCase):
    def query(self, msg_id, sql):
        self.dev.send_command(5, msg_id, {"query": sql}, conn=self.conn)
        return self.reply_text(msg_id)

    @property
    def tool(self):
        return self.a.data_dir / "embed" / "osqueryi.exe"

    def test_literal_row_gets_the_exact_reply(self):
        self.assertEqual(self.query(1, "select 1 as a, 'x' as b"),
                         '{"cmd":1,"data":[{"a":"1","b":"x"}],"replyTo":1}')

    def test_tables_give_rows_from_the_machine(self):
        data = json.loads(self.query(2, "select hostname from system_info"))["data"]
        self.assertEqual(len(data), 1)
        self.assertEqual(list(data[0]), ["hostname"])
        self.assertNotEqual(data[0]["hostname"], "")

        data = json.loads(self.query(
            3, "select pid, name from processes where name = 'Stelvik.exe'"))["data"]
        self.assertGreaterEqual(len(data), 1)
        for row in data:
            self.assertEqual(row["name"], "Stelvik.exe")
            self.assertTrue(row["pid"].isdigit(), row)

    def test_no_rows_give_an_empty_list(self):
        self.assertEqual(
            self.query("e", "select * from processes where name = 'no-such-process.exe'"),
            '{"cmd":1,"data":[],"replyTo":"e"}')

    def test_failing_query_is_logged_and_not_answered(self):
        self.dev.send_command(5, 40, {"query": "select * from no_such_table"}, conn=self.conn)
        self.a.wait_for_stderr("[ERROR] Failed to execute osquery: exit status 1\n", timeout=60)
        # A later command is still answered; the failed one never is.
        self.dev.send_command(0, 41, {}, conn=self.conn)
        self.reply_text(41)
        replies = [json.loads(m["text"]).get("replyTo") for m in
                   self.dev.messages(after=self.after_msg, conn=self.conn)["messages"]]
        self.assertNotIn(40, replies)

    def test_query_with_spaces_and_quotes_is_one_argument(self):
        for i, text in enumerate(['say "hi"', 'a \\" b', 'back\\slash \\\\" "', '  ', '"']):
            with self.subTest(text=text):
                msg_id = 50 + i
                sql = "select '%s' as q" % text.replace("'", "''")
                self.assertEqual(self.query(msg_id, sql),
                                 wire({"cmd": 1, "data": [{"q": text}], "replyTo": msg_id}))

    def test_queries_side_by_side(self):
        ids = list(range(60, 72))
        for i in ids:
            self.dev.send_command(5, i, {"query": "select %d as n" % i}, conn=self.conn)
        for i in ids:
            self.assertEqual(self.reply_text(i),
                             '{"cmd":1,"data":[{"n":"%d"}],"replyTo":%d}' % (i, i))

    def test_tool_is_written_to_the_tool_folder(self):
        self.query(70, "select 1")
        self.assertEqual(self.tool.read_bytes(), EMBEDDED.read_bytes())

    def test_tool_left_by_an_earlier_run_is_reused_or_rewritten(self):
        self.query(80, "select 1")
        # Ended by force: no clean-up, the tool stays for the next run.
        self.a.stop()
        self.assertTrue(self.tool.exists())

        # Identical: left alone. Wine shows a file without write permission
        # as read-only, which a rewrite would clear (or fail on).
        self.tool.chmod(0o444)
        self.start_agent()
        self.assertEqual(json.loads(self.query(81, "select 2 as n"))["data"], [{"n": "2"}])
        self.assertEqual(self.tool.stat().st_mode & 0o222, 0)
        self.a.stop()

        # Same size, one byte different: written again.
        self.tool.chmod(0o644)
        data = bytearray(self.tool.read_bytes())
        data[-1] ^= 0xFF
        self.tool.write_bytes(bytes(data))
        self.start_agent()
        self.assertEqual(json.loads(self.query(82, "select 3 as n"))["data"], [{"n": "3"}])
        self.assertEqual(self.tool.read_bytes(), EMBEDDED.read_bytes())


class OsqueryWarningTest(ConnectedAgentTestCase):
    agent_env = {"OSQUERYI_STANDIN_WARNING": "W1216 config file not found"}

    def test_a_warning_on_standard_error_is_logged_and_rows_still_parse(self):
        self.dev.send_command(5, 7, {"query": "select 1 as a"}, conn=self.conn)
        self.assertEqual(self.reply_text(7), '{"cmd":1,"data":[{"a":"1"}],"replyTo":7}')
        self.a.wait_for_stderr("[WARN] osqueryi: W1216 config file not found\n")


class OsqueryTimeLimitTest(ConnectedAgentTestCase):
    # The agent's limit is 5 minutes; this test's, in seconds, only tests set.
    LIMIT = 8
    agent_env = {"STELVIK_CHILD_TIME_LIMIT": str(LIMIT)}

    def test_queries_that_never_end_are_ended_and_the_workers_answer_again(self):
        # One for each query worker: without the limit none would be free
        # for the query that follows.
        stuck = [90, 91, 92, 93]
        started = time.monotonic()
        for msg_id in stuck:
            self.dev.send_command(5, msg_id, {"query": "select * from endless"}, conn=self.conn)
        self.dev.send_command(5, 94, {"query": "select 1 as a"}, conn=self.conn)
        self.assertEqual(self.reply_text(94, timeout=3 * self.LIMIT + 60),
                         '{"cmd":1,"data":[{"a":"1"}],"replyTo":94}')
        self.assertGreaterEqual(time.monotonic() - started, self.LIMIT)
        # Reported as a failed query is: logged, never answered.
        self.a.wait_for_stderr("[ERROR] Failed to execute osquery: timed out: ",
                               count=len(stuck))
        lines = [line for line in self.a.stderr_so_far().splitlines()
                 if "Failed to execute osquery" in line]
        for line in lines:
            self.assertRegex(line, r"\[ERROR\] Failed to execute osquery: timed out: "
                             r"\S*\\osqueryi\.exe did not end within %ds$" % self.LIMIT)
        self.assertEqual(len(lines), len(stuck), self.agent_state())
        replies = [json.loads(m["text"]).get("replyTo") for m in
                   self.dev.messages(after=self.after_msg, conn=self.conn)["messages"]]
        self.assertEqual([r for r in replies if r in stuck], [])
        # Ended before the line was written; Wine may take a moment to
        # let its host process go.
        end = time.monotonic() + 10
        while prefix_processes(lambda c: b"endless" in c) and time.monotonic() < end:
            time.sleep(0.1)
        self.assertEqual(prefix_processes(lambda c: b"endless" in c), [])


if __name__ == "__main__":
    unittest.main()
