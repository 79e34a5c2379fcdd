"""Vandrel installed with cmake --install into a scratch prefix and started from elsewhere."""
import configparser
import shlex
import shutil
import struct
import subprocess

import pytest
import requests

from conftest import BINARY, SOURCE_DIR, server_config

VALIDATOR = shutil.which("desktop-file-validate")
ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    """An install of the build the tests run on (the binary lies in its build folder)."""
    prefix = tmp_path_factory.mktemp("prefix")
    subprocess.run(["cmake", "--install", str(BINARY.parent), "--prefix", str(prefix)],
                   check=True, capture_output=True, text=True)
    return prefix


@pytest.fixture
def installed(server_factory, sandbox, prefix):
    """The installed program, started from an empty folder with a fresh home."""
    elsewhere = sandbox.root / "elsewhere"
    elsewhere.mkdir()
    return server_factory(binary=prefix / "bin/vandrel", cwd=elsewhere)


def entry_keys(path):
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys keep their case
    parser.read(path, encoding="utf-8")
    return parser["Desktop Entry"]


def validate(path):
    if VALIDATOR is None:
        pytest.skip("desktop-file-validate is not installed (scripts/install-deps installs it)")
    result = subprocess.run([VALIDATOR, str(path)], capture_output=True, text=True)
    assert (result.returncode, result.stdout + result.stderr) == (0, ""), path


def png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", header[16:24])


def test_install_lays_out_the_program_its_data_the_menu_entry_and_the_icons(prefix):
    assert (prefix / "bin/vandrel").stat().st_mode & 0o111
    assert (prefix / "lib/vandrel/vandrel-decoder").stat().st_mode & 0o111
    data = prefix / "share/vandrel"
    for name in ("www/index.html", "www/images/noImage.png", "texts/english", "texts/german",
                 "templates/config.json", "templates/store.db"):
        assert (data / name).read_bytes() == (SOURCE_DIR / name).read_bytes(), name
    icons = prefix / "share/icons/hicolor"
    for size in ICON_SIZES:
        assert png_size(icons / f"{size}x{size}/apps/vandrel.png") == (size, size)
    assert (icons / "scalable/apps/vandrel.svg").read_text().startswith("<svg ")
    entry = entry_keys(prefix / "share/applications/vandrel.desktop")
    assert (entry["Exec"], entry["Icon"]) == ("vandrel", "vandrel")


def test_installed_program_serves_the_page_captions_and_a_new_store(installed, sandbox):
    page = requests.get(installed.url + "/", timeout=10)
    assert page.content == (SOURCE_DIR / "www/index.html").read_bytes()
    placeholder = requests.get(installed.url + "/thumbs/none.jpg", timeout=10)
    assert placeholder.content == (SOURCE_DIR / "www/images/noImage.png").read_bytes()
    answers = installed.request(("caption", "RETRIEVE", {}), ("setting", "RETRIEVE", {}),
                                ("object", "CREATE", {"method": "new", "type": "file",
                                                     "object": {"name": "note.txt"}}))
    captions, settings, created = answers["responses"]
    assert captions["payload"]["captions"]["Tray"]["appName"] == "Vandrel"
    assert settings["payload"]["settings"]["language"] == "english"
    assert created["result"] == "CREATED", created
    assert (sandbox.home / "stores/main/store.db").exists()


def test_first_start_of_the_installed_program_copies_the_installed_configuration(sandbox, prefix):
    # An unknown store ends the start right after the configuration is made, before any port.
    result = sandbox.run("-instance", "nowhere", binary=prefix / "bin/vandrel", cwd=sandbox.root)
    assert "instance 'nowhere' not found" in result.stdout
    template = prefix / "share/vandrel/templates/config.json"
    assert (sandbox.work / "config.json").read_text() == template.read_text()


def test_start_at_login_writes_an_entry_that_starts_the_installed_program(installed, sandbox,
                                                                          prefix):
    entry_file = sandbox.home / ".config/autostart/vandrel.desktop"
    turn = lambda on: installed.request(("autostart", "UPDATE", {"enabled": on}))  # noqa: E731
    state = lambda: installed.request(("autostart", "RETRIEVE", {}))  # noqa: E731
    assert state()["responses"][0]["payload"] == {"enabled": False}
    assert turn(True)["responses"][0] == {"ressource": "autostart", "result": "UPDATED",
                                          "payload": {"enabled": True}}
    assert state()["responses"][0]["payload"] == {"enabled": True}
    entry = entry_keys(entry_file)
    assert "Path" not in entry  # the installed program finds its data from anywhere
    command = shlex.split(entry["Exec"])
    assert command == [str(prefix / "bin/vandrel")]
    # Once the program is removed, the session skips the entry rather than start anything.
    assert entry["TryExec"] == str(prefix / "bin/vandrel")

    # Started at login while it runs, it opens the browser on the running process.
    opened = len(sandbox.wait_opened(1))  # the first start opens the page (openOnStart)
    second = subprocess.run(command, cwd=sandbox.home, env=sandbox.env(DISPLAY=":97"),
                            capture_output=True, text=True, timeout=30)
    assert second.returncode == 0, second.stdout
    assert sandbox.wait_opened(opened + 1)[-1] == installed.url

    assert turn(False)["responses"][0]["payload"] == {"enabled": False}
    assert not entry_file.exists()
    assert state()["responses"][0]["payload"] == {"enabled": False}


def test_desktop_entries_pass_the_validator(installed, sandbox, prefix):
    validate(prefix / "share/applications/vandrel.desktop")
    installed.request(("autostart", "UPDATE", {"enabled": True}))
    validate(sandbox.home / ".config/autostart/vandrel.desktop")


def test_the_debian_package_holds_the_install_and_names_the_libraries_it_needs(tmp_path, prefix):
    build = BINARY.parent
    subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path), "--config",
                    str(build / "CPackConfig.cmake")], cwd=build, check=True, capture_output=True)
    [deb] = tmp_path.glob("vandrel_*_*.deb")
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout
    names = {d.split()[0] for d in depends.split(", ")}
    # Read from the binary, beside the opener it runs.
    assert {"libvips42", "libgtk-3-0", "libayatana-appindicator3-1", "libcivetweb1",
            "libsqlite3-0", "libcurl4", "xdg-utils", "libtesseract5", "libarchive13",
            "libpoppler-glib8", "tesseract-ocr-eng", "tesseract-ocr-deu"} <= names, depends
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                             capture_output=True).stdout
    packaged = {line.removeprefix("./usr/") for line in subprocess.run(
        ["tar", "-t"], input=listing, check=True, capture_output=True).stdout.decode().splitlines()
        if not line.endswith("/")}
    installed = {str(p.relative_to(prefix)) for p in prefix.rglob("*") if p.is_file()}
    assert packaged == installed
