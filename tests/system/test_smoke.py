"""First contact: the daemon starts in the foreground and answers ping."""
from harness import DaemonTest, main


class Smoke(DaemonTest):
    def test_ping(self):
        d = self.daemon()
        self.assertEqual(d.request("ping"), "+OK\npong\n#END#\n")


if __name__ == "__main__":
    main()
