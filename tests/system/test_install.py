"""The install as an operator gets it: `cmake --install` into a DESTDIR puts
the daemons in sbin/, the tools in bin/, the sample configuration, the
manual pages, the service unit, the dashboard and the alert rules where
they belong; the manual pages pass
mandoc's lint, the unit `systemd-analyze verify`; the sample and
kolvd.conf(5) name every key the daemon reads; the .deb that cpack makes
holds the same files and declares what it needs."""
import glob
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import DaemonTest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("KOLVD_BUILD_DIR", os.path.join(SOURCE, "build"))
PREFIX = "/usr/local"

FILES = {
    "sbin/kolvd": 0o755, "sbin/kolvd70": 0o755,
    "bin/kolvctl": 0o755, "bin/kolvfw": 0o755, "bin/kolvfw70": 0o755,
    "etc/kolvd.conf.sample": 0o644,
    "lib/systemd/system/kolvd.service": 0o644,
    "share/kolvd/kolvd.json": 0o644,
    "share/kolvd/kolvd-rules.yml": 0o644,
    "share/man/man1/kolvctl.1": 0o644,
    "share/man/man5/kolvd.conf.5": 0o644,
    "share/man/man8/kolvd.8": 0o644,
    "share/man/man8/kolvfw.8": 0o644,
    "share/man/man8/kolvd70.8": 0o644,   # links to the pages above
    "share/man/man8/kolvfw70.8": 0o644,
}


def run(*cmd, **kw):
    return subprocess.run(list(cmd), capture_output=True, text=True, timeout=120, **kw)


class Install(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kolvd-install-")
        self.dest = os.path.join(self.tmp, "dest")
        r = run("cmake", "--install", BUILD, "--prefix", PREFIX,
                env=dict(os.environ, DESTDIR=self.dest))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.root = self.dest + PREFIX

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_layout_manuals_unit_and_sample(self):
        found = sorted(os.path.relpath(p, self.root)
                       for p in glob.glob(self.root + "/**", recursive=True)
                       if os.path.isfile(p))
        self.assertEqual(found, sorted(FILES))
        for rel, mode in FILES.items():
            self.assertEqual(os.stat(os.path.join(self.root, rel)).st_mode & 0o777, mode, rel)
        r = run(os.path.join(self.root, "bin/kolvctl"), "-h")
        self.assertEqual(r.returncode, 0)
        man8 = os.path.join(self.root, "share/man/man8")
        self.assertEqual(os.readlink(os.path.join(man8, "kolvd70.8")), "kolvd.8")
        self.assertEqual(os.readlink(os.path.join(man8, "kolvfw70.8")), "kolvfw.8")

        pages = [os.path.join(self.root, rel) for rel in FILES if rel.startswith("share/man/")]
        r = run("mandoc", "-Tlint", "-Wwarning", *pages)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

        self.verify_unit(PREFIX, self.root)

        # Every key the daemon reads is in the sample (commented, with its
        # default) and in kolvd.conf(5); neither names a key it does not read.
        with open(os.path.join(SOURCE, "src/conf.cpp")) as f:
            read = set(re.findall(r'"(kolvd_[a-z_]+)"', f.read()))
        with open(os.path.join(self.root, "etc/kolvd.conf.sample")) as f:
            sample = f.read()
        sample_keys = set(re.findall(r'^#(kolvd_[a-z_]+) = "[^"]*"$', sample, re.M))
        with open(os.path.join(self.root, "share/man/man5/kolvd.conf.5")) as f:
            manual_keys = set(re.findall(r"^\.It Cm (kolvd_[a-z_]+)", f.read(), re.M))
        self.assertEqual(read - sample_keys, set())
        self.assertEqual(sample_keys, manual_keys)
        self.assertFalse([l for l in sample.splitlines() if l and not l.startswith("#")])

    def verify_unit(self, prefix, root):
        """The unit names the daemon of its prefix and passes systemd-analyze
        verify as installed, its daemon looked for below the DESTDIR and its
        manual pages in the installed tree."""
        with open(os.path.join(root, "lib/systemd/system/kolvd.service")) as f:
            text = f.read()
        self.assertIn("\nExecStart=%s/sbin/kolvd\n" % prefix, text)
        check = os.path.join(self.tmp, "kolvd.service")
        with open(check, "w") as f:
            f.write(text.replace("ExecStart=" + prefix, "ExecStart=" + root))
        r = run("systemd-analyze", "verify", check,
                env=dict(os.environ, MANPATH=os.path.join(root, "share/man")))
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_another_prefix_at_install_time(self):
        # The build was configured for /usr/local; the install names its own.
        dest = os.path.join(self.tmp, "opt")
        r = run("cmake", "--install", BUILD, "--prefix", "/opt/kolvd",
                env=dict(os.environ, DESTDIR=dest))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        root = dest + "/opt/kolvd"
        self.assertTrue(os.access(os.path.join(root, "sbin/kolvd"), os.X_OK))
        self.verify_unit("/opt/kolvd", root)

    def test_deb_holds_the_install_and_its_dependencies(self):
        out = os.path.join(self.tmp, "deb")
        r = run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        debs = glob.glob(os.path.join(out, "*.deb"))
        self.assertEqual(len(debs), 1, os.listdir(out))
        listing = run("dpkg-deb", "-c", debs[0]).stdout
        # "MODE OWNER SIZE DATE TIME PATH[ -> TARGET]"
        files = sorted(l.split()[5][len("." + PREFIX) + 1:]
                       for l in listing.splitlines() if not l.endswith("/"))
        self.assertEqual(files, sorted(FILES))
        depends = run("dpkg-deb", "-f", debs[0], "Depends").stdout
        for lib in ("libc6", "libssl3", "libstdc++6"):
            self.assertRegex(depends, r"(^|, )%s( |,|$)" % re.escape(lib))
        self.assertEqual(run("dpkg-deb", "-f", debs[0], "Package").stdout.strip(), "kolvd")


class SampleConfiguration(DaemonTest):
    def test_every_line_uncommented_gives_the_defaults(self):
        with open(os.path.join(SOURCE, "packaging/kolvd.conf.sample")) as f:
            lines = [l[1:] for l in f.read().splitlines() if l.startswith("#kolvd_")]
        # The test's own mode and port lines come first, and the first
        # occurrence of a key counts.
        d = self.daemon(conf=lines)
        self.assertEqual(d.request("show config"),
                         "+OK\nkolvd_port=9876\nkolvd_maxusers=64\nkolvd_mode=2\n"
                         "kolvd_staticarp=0\n#END#\n")
        self.assertEqual(d.request("show maxgroups"), "+OK\n30\n#END#\n")
        self.assertEqual([m for m in d.log() if m.startswith("[ERR]")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
