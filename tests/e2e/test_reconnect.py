"""The channel's reconnect rule end to end: while the web service refuses the
channel, the agent's attempts come after waits drawn from windows that grow
(2 to 8 s at first, doubled per failure up to 25 to 50 s), and it connects
once the service takes it again; a connection that held starts the rule
over. STELVIK_RECONNECT_SPEEDUP (for the tests only) divides every time of
the rule, so the shape is the shipped one, in a few seconds."""

import sys
import time
import unittest

from harness import VERSION, ConnectedAgentTestCase, CpuLoad

CONNECT = "/agent/api/1.0/agent/connect"
CHANNEL = "/channel/"
SPEEDUP = 4
REFUSALS = 5
# What a gap may take beyond its wait under Wine on a loaded machine: the
# agent's handling of what ended the last attempt, and the start of the
# next connect request.
SLACK = 2.0
VERSION_REPLY = '{"cmd":0,"data":{"tag":"stable","version":"%s"},"replyTo":%%s}' % VERSION


def window(failures):
    """The rule's window in seconds after `failures` failures in a row, sped up."""
    low, high = 2.0 * 2 ** failures, 8.0 * 2 ** failures
    return min(low, 25.0) / SPEEDUP, min(high, 50.0) / SPEEDUP


class ReconnectTest(ConnectedAgentTestCase):
    agent_env = {"STELVIK_RECONNECT_SPEEDUP": str(SPEEDUP)}

    def setUp(self):
        # Busy loops beside the agent, as on a loaded machine; they start
        # before the agent so that its first connection sees them too.
        self.load = CpuLoad().__enter__()
        self.addCleanup(self.load.__exit__)
        super().setUp()

    def attempts_after(self, seq):
        return self.dev.requests(prefix=CHANNEL, after=seq)

    def check_gap(self, gap, failures, what):
        low, high = window(failures)
        self.assertGreaterEqual(gap, low, "%s: %.2f s, window %s\n%s" % (
            what, gap, (low, high), self.agent_state()))
        self.assertLess(gap, high + SLACK, "%s: %.2f s, window %s\n%s" % (
            what, gap, (low, high), self.agent_state()))

    def close_and_time_next_connect(self, hold):
        """Closes the open connection, after a message that makes it hold
        when `hold`, and returns the seconds until the next connect request."""
        if hold:
            self.dev.send_command(0, 80, {}, conn=self.conn)
            self.assertEqual(self.reply_text(80), VERSION_REPLY % "80")
        before = self.dev.last_request_seq()
        # Taken before the close, so that no wait can look shorter than it was.
        closing = time.time()
        self.dev.close_channel(conn=self.conn)
        again = self.dev.wait_for_request(path=CONNECT, after=before, timeout=60)
        with self.agent_context():
            self.conn = self.dev.wait_for_connection(after=self.conn, timeout=60)["id"]
        self.after_msg = self.dev.last_message_seq()
        return again["time"] - closing

    def test_refused_channel_is_retried_by_the_rule_until_it_is_taken(self):
        before = self.dev.last_request_seq()
        self.dev.script(CHANNEL, [{"status": 503, "json": {"message": "warming up"},
                                   "count": REFUSALS}], prefix=True)
        # The open connection held (it was answered), so the rule starts over.
        self.dev.send_command(0, 79, {}, conn=self.conn)
        self.assertEqual(self.reply_text(79), VERSION_REPLY % "79")
        closing = time.time()
        self.dev.close_channel(conn=self.conn)
        with self.agent_context():
            self.conn = self.dev.wait_for_connection(after=self.conn, timeout=120)["id"]
        attempts = self.attempts_after(before)
        self.assertEqual([a["status"] for a in attempts], [503] * REFUSALS + [101],
                         self.agent_state())
        self.a.wait_for_stderr("[INFO] failed to connect: ", count=REFUSALS)
        # Each wait runs from a refusal to the next connect request.
        connects = self.dev.requests(path=CONNECT, after=before)
        self.assertEqual(len(connects), REFUSALS + 1, self.agent_state())
        starts = [closing] + [a["time"] for a in attempts[:-1]]
        gaps = [c["time"] - start for start, c in zip(starts, connects)]
        print("\nwaits after a connection that held and %d refusals: %s" % (
            REFUSALS, ", ".join("%.2f" % g for g in gaps)), file=sys.stderr)
        for failures, gap in enumerate(gaps):
            self.check_gap(gap, failures, "wait after %d refusals" % failures)
        # The windows' growth shows in the waits too.
        self.assertGreater(sum(gaps[-2:]), sum(gaps[:2]), gaps)
        # The connection that the rule reached is a working one.
        self.dev.send_command(0, 81, {}, conn=self.conn)
        self.assertEqual(self.reply_text(81), VERSION_REPLY % "81")

    def test_a_connection_that_held_starts_the_rule_over(self):
        # In turn: a connection that held (the first window), two closed
        # before anything arrived on them (the next windows: the second one
        # starts where the first ends), one that held.
        for hold, failures in ((True, 0), (False, 1), (False, 2), (True, 0)):
            gap = self.close_and_time_next_connect(hold)
            self.check_gap(gap, failures, "held" if hold else "dropped at once")

    def test_retry_after_of_a_refused_connect_request_is_waited_out(self):
        before = self.dev.last_request_seq()
        self.dev.script(CONNECT, [{"status": 429, "headers": {"Retry-After": "3"},
                                   "json": {}}])
        self.dev.close_channel(conn=self.conn)
        first = self.dev.wait_for_request(path=CONNECT, after=before, timeout=60)
        second = self.dev.wait_for_request(path=CONNECT, after=first["seq"], timeout=60)
        self.assertEqual(first["status"], 429)
        self.assertGreaterEqual(second["time"] - first["time"], 3.0)
        with self.agent_context():
            self.dev.wait_for_connection(after=self.conn, timeout=60)


if __name__ == "__main__":
    unittest.main()
