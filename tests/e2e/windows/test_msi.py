"""The Windows packages (tools/windows/package.sh): the MSI under wine, installed, upgraded,
refused as a downgrade and uninstalled, all silently; and the optional signing of vkt.exe and the
MSI, checked with osslsigncode against a throw-away certificate."""
import os
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from wine_fixture import VKT_EXE, wine, windows_path  # noqa: F401

TOP = Path(__file__).resolve().parents[3]
PACKAGE = TOP / "tools" / "windows" / "package.sh"
VERSION = re.search(r"project\(vkt VERSION ([0-9.]+)", (TOP / "CMakeLists.txt").read_text()).group(1)
NEWER = re.sub(r"\d+$", lambda m: str(int(m.group()) + 1), VERSION)

INSTALL_DIR = r"C:\Program Files\vkt"
INSTALLED_FILES = ["README.md", "THIRD-PARTY-LICENSES.txt", "vkt-completion.ps1", "vkt.exe"]
PATH_KEY = r"HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ERROR_INSTALL_FAILURE = 1603


def package(out, version=VERSION, sign_env=None):
    """Runs package.sh for vkt.exe into `out`; returns (the finished process, zip, msi)."""
    licenses = out / "licenses"
    licenses.mkdir(parents=True)
    (licenses / "example.txt").write_text("license text\n")
    env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
    env.update(sign_env or {})
    r = subprocess.run([PACKAGE, VKT_EXE, licenses, version, out], env=env, capture_output=True,
                       text=True, timeout=600)
    return (r, out / f"vkt-{version}-windows-x86_64.zip", out / f"vkt-{version}-x64.msi")


# ---- the installer under wine --------------------------------------------------------------------

STATE_LINES = (f'reg query "{PATH_KEY}" /v PATH', f'reg query "{UNINSTALL_KEY}" /s')


def parse_state(output):
    """The installed-programs entries named Velkari Client (their values) and the elements of
    the system PATH, from the output of STATE_LINES."""
    text = output.decode("utf-8", "replace").replace("\r", "")
    path = re.search(r"^\s+PATH\s+REG_\w+\s+(.*)$", text, re.M).group(1)
    entries = []
    for block in re.split(r"^HKEY_", text, flags=re.M):
        values = dict(re.findall(r"^\s+(\w+)\s+REG_\w+\s+(.*)$", block, re.M))
        if values.get("DisplayName") == "Velkari Client":
            entries.append(values)
    return entries, path.split(";")


def machine_state(wine):
    return parse_state(wine.run_batch(*STATE_LINES).stdout)


def msiexec(wine, *args):
    """msiexec with /qn in a new cmd, then the machine's state: (its exit code as cmd sees it,
    since wine's own exit status keeps only the low byte; entries; PATH elements)."""
    r = wine.run_batch(f"msiexec {' '.join(args)} /qn", "echo MSIEXEC=%ERRORLEVEL%", *STATE_LINES)
    return (int(re.search(rb"MSIEXEC=(\d+)", r.stdout).group(1)), *parse_state(r.stdout))


def ours(path):
    return [e for e in path if e.rstrip("\\").lower() == INSTALL_DIR.lower()]


def others(path):
    # Wine leaves an empty element where msiexec took one out; Windows does not.
    return [e for e in path if e and not ours([e])]


def test_msi_install_upgrade_downgrade_uninstall(wine, tmp_path):
    built, _, msi = package(tmp_path / "current")
    assert built.returncode == 0, built.stderr
    built, _, newer_msi = package(tmp_path / "newer", NEWER)
    assert built.returncode == 0, built.stderr
    files = Path(wine.env["WINEPREFIX"]) / "drive_c" / "Program Files" / "vkt"
    _, path_before = machine_state(wine)
    home = tmp_path / "home"
    home.mkdir()
    try:
        status, entries, path = msiexec(wine, "/i", windows_path(msi))
        assert status == 0
        assert sorted(os.listdir(files)) == INSTALLED_FILES
        assert [(e["DisplayVersion"], e["Publisher"]) for e in entries] == [(VERSION, "Velkari")]
        assert entries[0]["UninstallString"].startswith("MsiExec.exe /X{")
        assert entries[0]["InstallLocation"].rstrip("\\") == INSTALL_DIR
        assert len(ours(path)) == 1 and others(path) == others(path_before)

        # A new cmd finds vkt by its name through the PATH the installer set.
        drive, _, rest = windows_path(home).partition(":")
        r = wine.run_batch(f"set HOMEDRIVE={drive}:", f"set HOMEPATH={rest}", "vkt --version")
        assert r.stdout.startswith(f"Velkari Client Version  {VERSION}\n".encode()), r.stderr

        # The same package again is a repair: still one entry, one PATH element.
        status, entries, path = msiexec(wine, "/i", windows_path(msi))
        assert status == 0
        assert [e["DisplayVersion"] for e in entries] == [VERSION] and len(ours(path)) == 1

        status, entries, path = msiexec(wine, "/i", windows_path(newer_msi))
        assert status == 0
        assert [e["DisplayVersion"] for e in entries] == [NEWER]
        assert len(ours(path)) == 1 and others(path) == others(path_before)
        assert sorted(os.listdir(files)) == INSTALLED_FILES

        # An older package over a newer install is refused and changes nothing.
        status, entries, path = msiexec(wine, "/i", windows_path(msi))
        assert status == ERROR_INSTALL_FAILURE
        assert [e["DisplayVersion"] for e in entries] == [NEWER] and len(ours(path)) == 1
        assert sorted(os.listdir(files)) == INSTALLED_FILES

        status, entries, path = msiexec(wine, "/x", windows_path(newer_msi))
        assert status == 0
        assert entries == [] and ours(path) == [] and others(path) == others(path_before)
        assert not files.exists()
        # The user's state directory is the user's.
        assert (home / ".vkt" / "velkari.log").is_file()
    finally:
        # Leave the session's prefix as it was for the tests after this one.
        for entry in machine_state(wine)[0]:
            code = re.search(r"\{[0-9A-F-]+\}", entry["UninstallString"]).group()
            msiexec(wine, "/x", code)


# ---- signing ---------------------------------------------------------------------------------------

def verify(path, ca=None):
    return subprocess.run(["osslsigncode", "verify", "-in", str(path),
                           *(["-CAfile", str(ca)] if ca else [])],
                          capture_output=True, text=True, timeout=120)


def throwaway_signer(folder, name):
    """A self-signed code-signing certificate with its key in a PKCS#12 file and the file's
    password in another; returns (certificate, pfx, password file)."""
    folder.mkdir(parents=True)
    key, cert, pfx, password = (folder / n for n in ("key.pem", "cert.pem", "signer.pfx", "pass"))
    password.write_text("throwaway-password\n")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}", "-addext", "extendedKeyUsage=codeSigning",
                    "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=120)
    subprocess.run(["openssl", "pkcs12", "-export", "-inkey", key, "-in", cert, "-out", pfx,
                    "-passout", f"file:{password}"], check=True, capture_output=True, timeout=120)
    return cert, pfx, password


def test_packages_signed_with_the_given_certificate(tmp_path):
    cert, pfx, password = throwaway_signer(tmp_path / "signer", "vkt test signer")
    stranger, _, _ = throwaway_signer(tmp_path / "stranger", "someone else")
    built, zip_path, msi = package(tmp_path / "out",
                                   sign_env={"SIGN_PFX": str(pfx), "SIGN_PASS_FILE": str(password)})
    assert built.returncode == 0, built.stderr
    assert "Not signed" not in built.stdout
    assert "throwaway-password" not in built.stdout + built.stderr

    # vkt.exe is signed before it goes into the zip and into the MSI.
    unpacked = tmp_path / "unpacked"
    with zipfile.ZipFile(zip_path) as z:
        z.extract(f"vkt-{VERSION}-windows-x86_64/vkt.exe", unpacked / "zip")
    subprocess.run(["msiextract", "-C", str(unpacked / "msi"), str(msi)], check=True,
                   capture_output=True, timeout=120)
    signed = [*(unpacked / "zip").rglob("vkt.exe"), *(unpacked / "msi").rglob("vkt.exe"), msi]
    assert len(signed) == 3
    for f in signed:
        ok = verify(f, cert)
        assert ok.returncode == 0, f"{f}: {ok.stdout}{ok.stderr}"
        assert verify(f, stranger).returncode != 0, f


@pytest.mark.parametrize("sign_env,status,message", [
    ({}, 0, "Not signed: no SIGN_PFX and SIGN_PASS_FILE given\n"),
    ({"SIGN_PFX": "signer.pfx"}, 1, "package: give both SIGN_PFX and SIGN_PASS_FILE, or neither\n"),
    ({"SIGN_PASS_FILE": "pass"}, 1, "package: give both SIGN_PFX and SIGN_PASS_FILE, or neither\n"),
], ids=["none", "pfx-only", "password-only"])
def test_without_both_signing_settings_nothing_is_signed(tmp_path, sign_env, status, message):
    built, zip_path, msi = package(tmp_path / "out", sign_env=sign_env)
    assert built.returncode == status
    if status == 0:
        # One line says so; the rest names the two packages.
        assert built.stdout == message + f"{zip_path}\n{msi}\n"
        assert verify(msi).returncode != 0
    else:
        assert built.stderr == message and not zip_path.exists() and not msi.exists()
