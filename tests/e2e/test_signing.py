"""Authenticode signatures: scripts/sign, which the build runs after each
link, on copies of both built executables, and stelvik_sign() in a small
build of its own, each with a throwaway certificate made for the test."""

import os
import shutil
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from harness import EXE, SOURCE, VERSION, AgentTestCase

RELEASE_EXE = Path(os.environ.get("STELVIK_RELEASE_EXE", ""))
MSI = Path(os.environ.get("STELVIK_MSI", ""))
RELEASE_VERSION = os.environ.get("STELVIK_RELEASE_VERSION", "")
# Another osslsigncode than the one on the path, to check one release
# against the other.
OSSLSIGNCODE = os.environ.get("STELVIK_OSSLSIGNCODE") or shutil.which("osslsigncode")
SIGN = SOURCE / "scripts" / "sign"
SUBJECT = "/CN=Stelvik Test Signing/O=Halvane"


def make_certificate(folder, password=None):
    """A self-signed code-signing certificate and its key in `folder`:
    (certificate, key, password file or None)."""
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "c", folder / "k"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
         "-keyout", key, "-out", cert, "-days", "2", "-subj", SUBJECT,
         "-addext", "keyUsage=critical,digitalSignature",
         "-addext", "extendedKeyUsage=codeSigning",
         "-addext", "basicConstraints=critical,CA:FALSE"],
        check=True, capture_output=True)
    if password is None:
        return cert, key, None
    password_file = folder / "password"
    password_file.write_text(password + "\n")
    encrypted = folder / "k-encrypted"
    subprocess.run(["openssl", "pkey", "-in", key, "-aes256", "-passout",
                    f"file:{password_file}", "-out", encrypted],
                   check=True, capture_output=True)
    key.unlink()
    return cert, encrypted, password_file


class CodeSigningRoot:
    """A throwaway root certificate in `folder` and code-signing
    certificates under it, each with its key."""

    def __init__(self, folder, name):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.name = name
        self.key, self.pem = self.folder / f"{name}.key", self.folder / f"{name}.pem"
        self.der = self.folder / f"{name}.der"
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                "-out", self.pem, "-days", "2", "-subj", f"/CN=Stelvik Test Root {name}",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        openssl("x509", "-in", self.pem, "-outform", "der", "-out", self.der)

    def signer(self, name, subject, days=2):
        """A code-signing certificate for `subject` issued by this root,
        valid for `days` from now (negative: expired): (certificate chain
        PEM, key PEM)."""
        key, csr = self.folder / f"{name}.key", self.folder / f"{name}.csr"
        pem, chain = self.folder / f"{name}.pem", self.folder / f"{name}-chain.pem"
        ext = self.folder / f"{name}.cnf"
        ext.write_text("basicConstraints=critical,CA:FALSE\n"
                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                "-subj", subject)
        openssl("x509", "-req", "-in", csr, "-CA", self.pem, "-CAkey", self.key,
                "-CAcreateserial", "-out", pem, "-days", days, "-extfile", ext)
        chain.write_bytes(pem.read_bytes() + self.pem.read_bytes())
        return chain, key


def openssl(*args):
    subprocess.run(["openssl", *[str(a) for a in args]], check=True, capture_output=True)


def sign(path, signer):
    """Signs `path` in place with scripts/sign and a (chain, key) pair."""
    cert, key = signer
    r = subprocess.run([SIGN, "-tool", OSSLSIGNCODE, "-certs", cert, "-key", key, path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("signing %s failed: %s" % (path, r.stderr))


def verify(path, cert):
    """osslsigncode verify against `cert` as the only trusted root."""
    return subprocess.run([OSSLSIGNCODE, "verify", "-CAfile", cert, "-in", path],
                          capture_output=True, text=True)


def flip_code_byte(path):
    """Changes one byte in the middle of the first section's raw data,
    which the signature covers (unlike the PE checksum field)."""
    data = bytearray(path.read_bytes())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    first = pe + 24 + optional_size
    raw_size, raw_ptr = struct.unpack_from("<II", data, first + 16)
    data[raw_ptr + raw_size // 2] ^= 0xFF
    path.write_bytes(bytes(data))


class SignScriptTest(AgentTestCase):
    def setUp(self):
        super().setUp()
        self.assertTrue(OSSLSIGNCODE, "osslsigncode is not installed (scripts/setup)")
        self.assertTrue(RELEASE_EXE.is_file(), "STELVIK_RELEASE_EXE not set")

    def test_signed_copies_verify_run_and_break_when_changed(self):
        other_cert, _, _ = make_certificate(self.root / "other")
        cases = [
            ("agent", EXE, VERSION, None),
            ("release", RELEASE_EXE, RELEASE_VERSION, "correct horse"),
        ]
        for sub, exe, version, password in cases:
            with self.subTest(exe=str(exe), password=password is not None):
                cert, key, password_file = make_certificate(self.root / f"cert-{sub}", password)
                a = self.agent(sub=sub)
                shutil.copy(exe, a.exe)
                mode = a.exe.stat().st_mode
                self.assertNotEqual(verify(a.exe, cert).returncode, 0,
                                    "the built file is signed already")

                cmd = [SIGN, "-tool", OSSLSIGNCODE, "-certs", cert, "-key", key]
                if password_file:
                    cmd += ["-readpass", password_file]
                r = subprocess.run([*cmd, a.exe], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.listdir(a.dir), ["Stelvik.exe"])
                self.assertEqual(a.exe.stat().st_mode, mode)

                v = verify(a.exe, cert)
                self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
                self.assertIn("Signature verification: ok", v.stdout)
                self.assertIn(f"Subject: {SUBJECT}", v.stdout)
                self.assertIn("Text description: Stelvik", v.stdout)
                # Another root of trust does not accept it.
                self.assertNotEqual(verify(a.exe, other_cert).returncode, 0)

                # The signed program still runs.
                run = a.run("-v")
                self.assertEqual(run.code, 0, run.err)
                self.assertEqual(run.out, version + "\n")

                flip_code_byte(a.exe)
                v = verify(a.exe, cert)
                self.assertNotEqual(v.returncode, 0, v.stdout)

    @unittest.skipUnless(MSI.is_file(), "no package built")
    def test_signed_package_verifies_and_breaks_when_changed(self):
        cert, key, _ = make_certificate(self.root / "cert-msi")
        package = self.root / MSI.name
        shutil.copy(MSI, package)
        self.assertNotEqual(verify(package, cert).returncode, 0,
                            "the built package is signed already")
        r = subprocess.run([SIGN, "-tool", OSSLSIGNCODE, "-certs", cert, "-key", key, package],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        v = verify(package, cert)
        self.assertEqual(v.returncode, 0, v.stdout + v.stderr)
        self.assertIn("Signature verification: ok", v.stdout)
        # A byte of the cabinet that carries the executable.
        data = bytearray(package.read_bytes())
        data[data.find(b"MSCF") + 300] ^= 0xFF
        package.write_bytes(bytes(data))
        self.assertNotEqual(verify(package, cert).returncode, 0)

    def test_failure_leaves_the_file_unchanged(self):
        cert, key, password_file = make_certificate(self.root / "cert", "right")
        password_file.write_text("wrong\n")
        a = self.agent()
        before = a.exe.read_bytes()
        cases = [
            ("wrong password", ["-readpass", password_file]),
            # Never waits for a password on the terminal.
            ("no password", []),
        ]
        for name, extra in cases:
            with self.subTest(name):
                r = subprocess.run([SIGN, "-tool", OSSLSIGNCODE, "-certs", cert,
                                    "-key", key, *extra, a.exe],
                                   capture_output=True, text=True, timeout=60,
                                   stdin=subprocess.DEVNULL)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(f"sign: cannot sign {a.exe}", r.stderr)
                self.assertEqual(a.exe.read_bytes(), before)
                self.assertEqual(os.listdir(a.dir), ["Stelvik.exe"])


# A build of its own that signs what it makes through cmake/sign.cmake: an
# executable (stelvik_sign(TARGET)) and a file that a custom command makes
# (stelvik_sign(COMMANDS)), as a package would be.
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(SignCheck LANGUAGES C)
include({source}/cmake/sign.cmake)
add_executable(tiny tiny.c)
stelvik_sign(TARGET tiny)
set(package ${{CMAKE_CURRENT_BINARY_DIR}}/package.exe)
stelvik_sign(COMMANDS sign FILE ${{package}})
add_custom_command(OUTPUT ${{package}}
  COMMAND ${{CMAKE_COMMAND}} -E copy {exe} ${{package}}
  ${{sign}}
  DEPENDS {exe} VERBATIM)
add_custom_target(package ALL DEPENDS ${{package}})
"""


class SignFunctionTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(OSSLSIGNCODE, "osslsigncode is not installed (scripts/setup)")
        tmp = tempfile.TemporaryDirectory(prefix="stelvik-sign-")
        self.addCleanup(tmp.cleanup)
        self.root = Path(tmp.name)
        self.src = self.root / "src"
        self.src.mkdir()
        (self.src / "tiny.c").write_text("int main(void) { return 0; }\n")
        (self.src / "CMakeLists.txt").write_text(
            PROJECT.format(source=SOURCE, exe=EXE))

    def configure(self, build, *settings):
        tool_dir = str(Path(OSSLSIGNCODE).parent)
        return subprocess.run(
            ["cmake", "-S", self.src, "-B", build, "-G", "Ninja",
             f"-DCMAKE_TOOLCHAIN_FILE={SOURCE}/cmake/mingw-w64-x86_64.cmake",
             f"-DCMAKE_PROGRAM_PATH={tool_dir}", *settings],
            capture_output=True, text=True)

    def build(self, build):
        return subprocess.run(["cmake", "--build", build, "-v"],
                              capture_output=True, text=True, timeout=300)

    def test_build_signs_its_files_and_keeps_secrets_out_of_its_log(self):
        password = "s3cret-Pass phrase"
        cert, key, password_file = make_certificate(self.root / "cert", password)
        build = self.root / "build"
        r = self.configure(build, f"-DSTELVIK_SIGN_CERT={cert}",
                           f"-DSTELVIK_SIGN_KEY={key}",
                           f"-DSTELVIK_SIGN_KEY_PASSWORD_FILE={password_file}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        b = self.build(build)
        self.assertEqual(b.returncode, 0, b.stdout + b.stderr)
        for name in ("tiny.exe", "package.exe"):
            v = verify(build / name, cert)
            self.assertEqual(v.returncode, 0, f"{name}: {v.stdout}{v.stderr}")
        # The log names the key's file; neither the password nor a line of
        # the key appears in the log or the cache.
        log = r.stdout + r.stderr + b.stdout + b.stderr
        self.assertIn(str(key), b.stdout)
        key_lines = [l for l in key.read_text().splitlines() if "-----" not in l]
        cache = (build / "CMakeCache.txt").read_text()
        for text in (log, cache):
            self.assertNotIn(password, text)
            for line in key_lines:
                self.assertNotIn(line, text)

    def test_failed_signature_fails_the_build_and_runs_again(self):
        cert, key, password_file = make_certificate(self.root / "cert", "right")
        password_file.write_text("wrong\n")
        build = self.root / "build"
        r = self.configure(build, f"-DSTELVIK_SIGN_CERT={cert}",
                           f"-DSTELVIK_SIGN_KEY={key}",
                           f"-DSTELVIK_SIGN_KEY_PASSWORD_FILE={password_file}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        b = self.build(build)
        self.assertNotEqual(b.returncode, 0, b.stdout)
        self.assertIn("sign: cannot sign", b.stderr + b.stdout)
        # The next build signs what the failed one left unsigned.
        password_file.write_text("right\n")
        b = self.build(build)
        self.assertEqual(b.returncode, 0, b.stdout + b.stderr)
        for name in ("tiny.exe", "package.exe"):
            v = verify(build / name, cert)
            self.assertEqual(v.returncode, 0, f"{name}: {v.stdout}{v.stderr}")

    def test_settings_checked_at_configure_time(self):
        cert, key, _ = make_certificate(self.root / "cert")
        cases = [
            ([f"-DSTELVIK_SIGN_CERT={cert}"],
             "Signing needs both STELVIK_SIGN_CERT and STELVIK_SIGN_KEY"),
            ([f"-DSTELVIK_SIGN_CERT={cert}", f"-DSTELVIK_SIGN_KEY={self.root}/none"],
             f"STELVIK_SIGN_KEY: no such file: {self.root}/none"),
            # A key in the source tree could be committed with it.
            ([f"-DSTELVIK_SIGN_CERT={cert}", f"-DSTELVIK_SIGN_KEY={SOURCE}/README.md"],
             "STELVIK_SIGN_KEY lies inside the source tree"),
        ]
        for i, (settings, message) in enumerate(cases):
            with self.subTest(message):
                r = self.configure(self.root / f"build{i}", *settings)
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn(message, " ".join(r.stderr.split()))


if __name__ == "__main__":
    unittest.main()
