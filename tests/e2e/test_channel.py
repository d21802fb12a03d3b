"""The command channel end to end: connect, signed commands, replies,
rejected messages and reconnection, against the development web service."""

import json
import time
import unittest

from harness import VERSION, AgentTestCase, ConnectedAgentTestCase, DevServiceProcess

CONNECT = "/agent/api/1.0/agent/connect"
VERSION_REPLY = '{"cmd":0,"data":{"tag":"stable","version":"%s"},"replyTo":%%s}' % VERSION


class ChannelTest(ConnectedAgentTestCase):
    def test_first_message_is_the_package_check(self):
        m, value = self.dev.wait_for_message(after=self.after_msg, conn=self.conn)
        self.assertEqual(m["text"], '{"cmd":10,"package_updated_at":0}')

    def test_version_query_gets_the_exact_reply(self):
        self.dev.send_command(0, 17, {}, conn=self.conn)
        self.assertEqual(self.reply_text(17), VERSION_REPLY % "17")
        self.dev.send_command(0, "r-17", "anything", conn=self.conn)
        self.assertEqual(self.reply_text("r-17"), VERSION_REPLY % '"r-17"')

    def test_equivalent_texts_of_the_signed_message_verify(self):
        data = {"note": "caf\u00e9 <&>", "n": 1}
        style = {"order": "reverse", "whitespace": " ", "escape_non_ascii": True,
                 "float_ints": True, "escape_slash": True}
        sent = self.dev.send_command(0, 21, data, conn=self.conn, style=style)
        self.assertIn("\\u00e9", sent["text"])
        self.assertIn("1.0", sent["text"])
        self.assertEqual(self.reply_text(21), VERSION_REPLY % "21")

    def test_rejected_messages_are_dropped_with_their_error(self):
        cases = [
            # signed without "x", sent with it
            ({"transmit": {"cmd": 0, "id": 30, "data": {}, "x": 1}},
             "Failed to extract message: signature verification failed"),
            ({"variant": "flip_bit"}, "Failed to extract message: signature verification failed"),
            ({"sig_value": 12}, "Failed to extract message: sig not a string"),
            ({"sig_value": "abc"}, "Failed to extract message: failed to decode sig: "),
            ({"variant": "ctx"}, "Failed to extract message: signature verification failed"),
        ]
        seen = {}
        for options, line in cases:
            self.dev.send_command(0, 30, {}, conn=self.conn, **options)
            seen[line] = seen.get(line, 0) + 1
            self.a.wait_for_stderr("[ERROR] " + line, count=seen[line])
        self.dev.send_raw('{"cmd":0,"id":null,"data":{},"sig":"00"}', conn=self.conn)
        self.a.wait_for_stderr("[ERROR] Failed to extract message: id not found in message")
        # None of them was answered; a valid one afterwards still is.
        self.dev.send_command(0, 99, {}, conn=self.conn)
        self.reply_text(99)
        replies = [json.loads(m["text"]).get("replyTo") for m in
                   self.dev.messages(after=self.after_msg, conn=self.conn)["messages"]]
        self.assertEqual([r for r in replies if r is not None], [99])

    def test_many_queries_in_flight_all_get_replies(self):
        ids = list(range(100, 164))
        for i in ids:
            self.dev.send_command(0, i, {}, conn=self.conn)
        got = set()
        deadline = time.monotonic() + 60
        while got != set(ids) and time.monotonic() < deadline:
            for m in self.dev.messages(after=self.after_msg, conn=self.conn)["messages"]:
                v = json.loads(m["text"])
                if v.get("replyTo") in ids:
                    self.assertEqual(m["text"], VERSION_REPLY % v["replyTo"])
                    got.add(v["replyTo"])
            time.sleep(0.1)
        self.assertEqual(got, set(ids), self.agent_state())

    def test_a_message_over_the_size_limit_closes_the_connection(self):
        limit = 4 << 20
        # At the limit: read whole, then rejected as a message.
        self.dev.send_raw("[" + " " * (limit - 2) + "]", conn=self.conn, fragment_size=1 << 20)
        self.a.wait_for_stderr("[ERROR] Failed to extract message: failed to unmarshal message")
        self.dev.send_command(0, 50, {}, conn=self.conn)
        self.assertEqual(self.reply_text(50), VERSION_REPLY % "50")
        # One byte more, split over fragments: the read fails and the agent
        # reconnects as after any read error.
        self.dev.send_raw(" " * (limit + 1), conn=self.conn, fragment_size=1 << 20)
        self.a.wait_for_stderr(
            "[ERROR] Read error: message larger than the limit of %d bytes" % limit)
        self.a.wait_for_stderr("[INFO] Connection closed, reconnecting...")
        self.conn = self.dev.wait_for_connection(after=self.conn, timeout=60)["id"]
        self.dev.send_command(0, 51, {}, conn=self.conn)
        self.assertEqual(self.reply_text(51), VERSION_REPLY % "51")

    def test_closed_connection_that_held_reconnects_after_a_first_wait(self):
        # A message makes the connection one that held, so the next wait is
        # a first one: 2 to 8 s.
        self.dev.send_command(0, 40, {}, conn=self.conn)
        self.assertEqual(self.reply_text(40), VERSION_REPLY % "40")
        before = self.dev.last_request_seq()
        self.dev.close_channel(conn=self.conn)
        self.a.wait_for_stderr("[ERROR] Read error: ")
        self.a.wait_for_stderr("[INFO] Connection closed, reconnecting...")
        closed_at = time.time()
        again = self.dev.wait_for_request(path=CONNECT, after=before, timeout=30)
        self.assertGreaterEqual(again["time"] - closed_at, 1.0)
        self.assertLess(again["time"] - closed_at, 12.0)
        conn = self.dev.wait_for_connection(after=self.conn, timeout=30)["id"]
        self.dev.send_command(0, 41, {}, conn=conn)
        self.conn = conn
        self.assertEqual(self.reply_text(41), VERSION_REPLY % "41")


class ChannelAddressTest(AgentTestCase):
    def test_an_https_channel_address_fails_and_is_retried(self):
        with DevServiceProcess(tokens=["ab-cd"]) as dev:
            dev.set_behaviour(url="https://127.0.0.1:1/channel/")
            a = self.agent()
            a.start("-s", dev.url, "-t", "ab-cd")
            try:
                a.wait_for_stderr("[INFO] failed to connect: ", timeout=60)
                first = dev.wait_for_request(path=CONNECT)
                second = dev.wait_for_request(path=CONNECT, after=first["seq"], timeout=30)
                # The first wait after start: 2 to 8 s.
                self.assertGreaterEqual(second["time"] - first["time"], 2.0)
                self.assertLess(second["time"] - first["time"], 12.0)
            finally:
                a.stop()


if __name__ == "__main__":
    unittest.main()
