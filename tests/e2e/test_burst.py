"""Bursts of signed commands right after the channel opens, and again after
each reconnect, with busy CPU loops beside the agent: every valid query is
answered exactly once, every invalid one is dropped with its ERROR line,
and the agent stays alive throughout."""

import json
import os
import time
import unittest

from harness import ConnectedAgentTestCase, CpuLoad

# "id" values of every JSON kind; replies must carry each back unchanged.
IDS = [0, 1, -7, 17.5, 2 ** 53, 1e300, "r-1", "", "caf\u00e9 <&>", True, False,
       [], [1, "x", None], {}, {"k": [1, {"n": None}]}, "\u2028"]
BURST = 64
RECONNECTS = int(os.environ.get("STELVIK_BURST_RECONNECTS", "3"))


def canonical(value):
    # Type-strict: True and 1 must not compare equal.
    return json.dumps(value, sort_keys=True, separators=(",", ":"))


def burst_messages(tag):
    """BURST valid version queries with distinct ids of mixed kinds, and a
    few that fail the signature check in between."""
    messages, expected = [], []
    for i in range(BURST):
        kind = IDS[i % len(IDS)]
        msg_id = [tag, i, kind] if i % 3 == 0 else (f"{tag}-{i}" if i % 3 == 1 else
                                                    {"t": tag, "i": i, "v": kind})
        messages.append({"cmd": 0, "id": msg_id, "data": kind})
        expected.append(canonical(msg_id))
        if i % 16 == 5:
            messages.append({"message": {"cmd": 0, "id": f"bad-{tag}-{i}", "data": {}},
                             "variant": "flip_bit"})
    return messages, expected


class BurstTest(ConnectedAgentTestCase):
    def start_agent(self):
        self.load = CpuLoad(2).__enter__()
        self.addCleanup(self.load.__exit__)
        self.messages, self.expected = burst_messages("c")
        self.dev.set_behaviour(burst_on_connect=self.messages)
        self.addCleanup(self.dev.set_behaviour, burst_on_connect=None)
        super().start_agent()

    def replies(self, conn, after):
        found = []
        for m in self.dev.messages(after=after, conn=conn)["messages"]:
            v = json.loads(m["text"])
            if isinstance(v, dict) and "replyTo" in v:
                self.assertEqual(v["cmd"], 0, m["text"])
                self.assertEqual(v["data"], {"tag": "stable", "version": v["data"]["version"]})
                found.append(canonical(v["replyTo"]))
        return found

    def expect_all_answered(self, conn, after, expected):
        deadline = time.monotonic() + 90
        got = []
        while time.monotonic() < deadline:
            self.assertIsNone(self.a.proc.poll(), self.agent_state())
            got = self.replies(conn, after)
            if len(got) >= len(expected):
                break
            time.sleep(0.2)
        time.sleep(0.5)  # a duplicate would arrive right behind
        got = self.replies(conn, after)
        self.assertEqual(sorted(got), sorted(expected), self.agent_state())

    def test_bursts_at_connect_and_after_reconnects(self):
        bad_per_burst = sum(1 for m in self.messages if "variant" in m)
        self.expect_all_answered(self.conn, self.after_msg, self.expected)
        for n in range(RECONNECTS):
            # A burst sent on the open connection too, while the agent is busy.
            extra, extra_expected = burst_messages(f"x{n}")
            after = self.dev.last_message_seq()
            self.dev.send_burst(extra, conn=self.conn)
            self.expect_all_answered(self.conn, after, extra_expected)
            after = self.dev.last_message_seq()
            self.dev.close_channel(conn=self.conn, abrupt=n % 2 == 1)
            with self.agent_context():
                self.conn = self.dev.wait_for_connection(after=self.conn, timeout=60)["id"]
            self.expect_all_answered(self.conn, after, self.expected)
        self.a.wait_for_stderr("[ERROR] Failed to extract message: signature verification failed",
                               count=bad_per_burst * (2 * RECONNECTS + 1))
        self.assertIsNone(self.a.proc.poll(), self.agent_state())


if __name__ == "__main__":
    unittest.main()
