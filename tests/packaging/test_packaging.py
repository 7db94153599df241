#!/usr/bin/env python3
"""The installation and the Debian packages as an administrator meets them.

The build tree is installed with cmake --install into scratch folders, the
packages are built with cpack and unpacked with dpkg, and the gateway is started
from the unpacked package exactly as its unit's command line says, under a
notify socket that this test listens on, beside the unpacked tmserver, a real
configuration store and an SQLite data source. Nothing is installed into the
running system.

Environment: QUILLON_BUILD_DIR (the top of the build tree, where
CPackConfig.cmake lies) and QUILLON_SOURCE_DIR (the top of the sources).
"""

import contextlib
import os
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

import plant
import texts

BUILD_DIR = os.environ.get("QUILLON_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("QUILLON_SOURCE_DIR", "")

USAGE = (b"Vantorel ODBC gateway\n"
         b"Usage:\tQuillon.exe pipe_name [\\\\machine_name] <list_of_args>\n")
STOP_TEXT = texts.untagged(texts.MSG_END_STOP).encode("utf-8")
UNIT = "quillon@.service"
UNIT_DIR = "lib/systemd/system"

# Where each package puts its files, below the prefix.
QUILLON_FILES = [
    "bin/quillon",
    "bin/quillon-check",
    "share/man/man1/quillon-check.1.gz",
    UNIT_DIR + "/" + UNIT,
    "lib/sysusers.d/quillon.conf",
    "lib/tmpfiles.d/quillon.conf",
    "share/man/man1/quillon.1.gz",
    "share/doc/quillon/copyright",
    "share/doc/quillon/changelog.Debian.gz",
    "share/doc/quillon/EXAMPLE.conf",
    "share/doc/quillon/README.service.md",
]
TMSERVER_FILES = [
    "bin/tmserver",
    "share/man/man1/tmserver.1.gz",
    "share/doc/tmserver/copyright",
    "share/doc/tmserver/changelog.Debian.gz",
]


def run(argv, **kwargs):
    """Runs a command that must succeed; its output is kept for the failure text."""
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    if done.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (
            " ".join(argv), done.returncode, done.stdout.decode(errors="replace"),
            done.stderr.decode(errors="replace")))
    return done


def files_below(root):
    """All files and symbolic links below root, as paths relative to it."""
    found = set()
    for folder, _dirs, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def cmake_install(destdir, prefix, component=None):
    argv = ["cmake", "--install", BUILD_DIR, "--prefix", prefix]
    if component:
        argv += ["--component", component]
    env = dict(os.environ)
    if destdir:
        env["DESTDIR"] = destdir
    else:
        env.pop("DESTDIR", None)
    run(argv, env=env)


def build_packages(out):
    """Builds the packages into out; gives {package name: .deb path}."""
    run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out])
    debs = {}
    for name in os.listdir(out):
        if name.endswith(".deb"):
            package = run(["dpkg-deb", "-f", os.path.join(out, name), "Package"])
            debs[package.stdout.decode().strip()] = os.path.join(out, name)
    return debs


def deb_field(deb, field):
    return run(["dpkg-deb", "-f", deb, field]).stdout.decode().strip()


def dependency_names(depends):
    """Package names of a Depends field, alternatives included, versions dropped."""
    names = set()
    for group in depends.split(","):
        for alternative in group.split("|"):
            alternative = alternative.strip()
            if alternative:
                names.add(alternative.split()[0].split(":")[0])
    return names


def read_unit(path):
    """The settings of a unit file: {(section, key): [values in order]}."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def unit_value(settings, key, section="Service"):
    values = settings.get((section, key), [])
    if len(values) != 1:
        raise AssertionError("%s= given %d times in the unit" % (key, len(values)))
    return values[0]


def specifiers(text, instance, state_root="/var/lib"):
    """The unit specifiers this unit uses: %i the instance, %S the state root
    (a system manager's), %% a per cent sign."""
    out, i = [], 0
    while i < len(text):
        if text[i] == "%" and i + 1 < len(text):
            spec = text[i + 1]
            if spec == "i":
                out.append(instance)
            elif spec == "S":
                out.append(state_root)
            elif spec == "%":
                out.append("%")
            else:
                raise AssertionError("specifier %%%s not handled by this test" % spec)
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def read_environment_file(path):
    """KEY=VALUE lines as the service manager reads an environment file."""
    env = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            key, _, value = line.partition("=")
            words = shlex.split(value, comments=False, posix=True)
            env[key.strip()] = " ".join(words) if len(words) != 1 else words[0]
    return env


def unit_command(settings, instance, env):
    """ExecStart= with %i given and $NAME split into words, as the service manager does."""
    argv = []
    for word in shlex.split(specifiers(unit_value(settings, "ExecStart"), instance)):
        if word.startswith("${") and word.endswith("}"):
            argv.append(env.get(word[2:-1], ""))
        elif word.startswith("$"):
            argv.extend(shlex.split(env.get(word[1:], "")))
        else:
            argv.append(word)
    return argv


def unit_environment(settings, instance):
    """The Environment= assignments of the unit, in order."""
    env = {}
    for assignment in settings.get(("Service", "Environment"), []):
        for word in shlex.split(specifiers(assignment, instance)):
            key, _, value = word.partition("=")
            env[key] = value
    return env


def need_build():
    if not BUILD_DIR or not os.path.isfile(os.path.join(BUILD_DIR, "cmake_install.cmake")):
        raise unittest.SkipTest("QUILLON_BUILD_DIR names no configured build tree")


def need_tools(*tools):
    missing = [tool for tool in tools if shutil.which(tool) is None]
    if missing:
        raise unittest.SkipTest("missing: " + ", ".join(missing))


class InstallTest(unittest.TestCase):
    """cmake --install puts every file in its place below the prefix, and nowhere else."""

    def setUp(self):
        need_build()
        self.scratch = tempfile.mkdtemp(prefix="quillon-install-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)

    def test_places_below_each_prefix(self):
        for prefix in ["/usr", "/opt/quillon"]:
            with self.subTest(prefix=prefix):
                destdir = os.path.join(self.scratch, prefix.strip("/").replace("/", "_"))
                cmake_install(destdir, prefix)
                installed = files_below(destdir)
                wanted = {prefix.lstrip("/") + "/" + name for name in QUILLON_FILES + TMSERVER_FILES}
                self.assertLessEqual(wanted, installed)
                outside = {name for name in installed if not name.startswith(prefix.lstrip("/") + "/")}
                self.assertEqual(outside, set())
                for binary in ("quillon", "tmserver"):
                    self.assertTrue(os.access(os.path.join(destdir, prefix.lstrip("/"), "bin", binary),
                                              os.X_OK))
                # The unit must name the binary where this installation put it.
                unit = read_unit(os.path.join(destdir, prefix.lstrip("/"), UNIT_DIR, UNIT))
                self.assertEqual(unit_command(unit, "P", {})[0], prefix + "/bin/quillon")

    def test_documentation_of_the_sources_is_installed(self):
        cmake_install(self.scratch, "/usr")
        doc = os.path.join(self.scratch, "usr/share/doc/quillon")
        if os.path.isfile(os.path.join(SOURCE_DIR, "README.md")):
            self.assertTrue(os.path.isfile(os.path.join(doc, "README.md")))
        docs = os.path.join(SOURCE_DIR, "docs")
        if os.path.isdir(docs):
            self.assertLessEqual(files_below(docs), files_below(doc))

    def test_components_split_the_two_programs(self):
        for component, wanted, unwanted in [("quillon", QUILLON_FILES, TMSERVER_FILES),
                                            ("tmserver", TMSERVER_FILES, QUILLON_FILES)]:
            with self.subTest(component=component):
                destdir = os.path.join(self.scratch, component)
                cmake_install(destdir, "/usr", component)
                installed = files_below(os.path.join(destdir, "usr"))
                self.assertLessEqual(set(wanted), installed)
                self.assertEqual(set(unwanted) & installed, set())


class PackageTest(unittest.TestCase):
    """The two .deb files: their control fields, their contents and a working binary."""

    @classmethod
    def setUpClass(cls):
        need_build()
        need_tools("cpack", "dpkg-deb", "dpkg")
        cls.scratch = tempfile.mkdtemp(prefix="quillon-deb-")
        cls.debs = build_packages(os.path.join(cls.scratch, "out"))
        cls.root = os.path.join(cls.scratch, "root")
        for deb in cls.debs.values():
            run(["dpkg", "-x", deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_two_packages_with_their_own_files(self):
        self.assertEqual(set(self.debs), {"quillon", "tmserver"})
        for package, wanted, unwanted in [("quillon", QUILLON_FILES, TMSERVER_FILES),
                                          ("tmserver", TMSERVER_FILES, QUILLON_FILES)]:
            with self.subTest(package=package):
                listing = run(["dpkg-deb", "--fsys-tarfile", self.debs[package]]).stdout
                names = set(run(["tar", "-t"], input=listing).stdout.decode().split())
                names = {name[2:] if name.startswith("./") else name for name in names}
                self.assertLessEqual({"usr/" + name for name in wanted}, names)
                self.assertEqual({"usr/" + name for name in unwanted} & names, set())

    def test_control_fields(self):
        version = deb_field(self.debs["quillon"], "Version")
        for package in ("quillon", "tmserver"):
            with self.subTest(package=package):
                deb = self.debs[package]
                self.assertEqual(deb_field(deb, "Version"), version)
                self.assertTrue(deb_field(deb, "Maintainer"))
                self.assertTrue(deb_field(deb, "Section"))
                self.assertEqual(deb_field(deb, "Priority"), "optional")
                summary = deb_field(deb, "Description").splitlines()[0]
                self.assertTrue(summary and len(summary) < 80, summary)
        self.assertTrue(version.startswith(self.project_version() + "-"), version)
        depends = dependency_names(deb_field(self.debs["quillon"], "Depends"))
        self.assertIn("libodbc2", depends)

    def test_maintainer_scripts_are_executable_shell(self):
        control = os.path.join(self.scratch, "control")
        run(["dpkg-deb", "-e", self.debs["quillon"], control])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                path = os.path.join(control, script)
                self.assertTrue(os.access(path, os.X_OK))
                run(["sh", "-n", path])

    def test_unpacked_gateway_prints_its_usage(self):
        done = subprocess.run([os.path.join(self.root, "usr/bin/quillon")],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=20)
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, USAGE)
        self.assertEqual(done.stderr, b"")

    def test_packaged_unit_names_the_packaged_binary(self):
        unit = read_unit(os.path.join(self.root, "usr", UNIT_DIR, UNIT))
        binary = unit_command(unit, "P", {})[0]
        self.assertEqual(binary, "/usr/bin/quillon")
        self.assertTrue(os.access(os.path.join(self.root, binary.lstrip("/")), os.X_OK))

    def project_version(self):
        with open(os.path.join(BUILD_DIR, "CPackConfig.cmake"), encoding="utf-8") as config:
            for line in config:
                if line.startswith('set(CPACK_PACKAGE_VERSION "'):
                    return line.split('"')[1]
        raise AssertionError("no CPACK_PACKAGE_VERSION in CPackConfig.cmake")


class UnitTest(unittest.TestCase):
    """The service manager accepts the installed unit."""

    def test_systemd_analyze_verify(self):
        need_build()
        need_tools("systemd-analyze")
        scratch = tempfile.mkdtemp(prefix="quillon-unit-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        # Installed without DESTDIR, so that the binary the unit names exists.
        prefix = os.path.join(scratch, "prefix")
        cmake_install(None, prefix)
        units = os.path.join(prefix, UNIT_DIR)
        os.symlink(UNIT, os.path.join(units, "quillon@PLANT1.service"))
        done = subprocess.run(["systemd-analyze", "verify", "--man=no",
                               os.path.join(units, "quillon@PLANT1.service")],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        problems = [line for line in done.stdout.decode(errors="replace").splitlines()
                    if "quillon" in line]
        self.assertEqual(problems, [])


class ServiceTest(unittest.TestCase):
    """The unpacked gateway started by its unit's command line, as the service manager would."""

    PIPE = "PLANT1"

    @classmethod
    def setUpClass(cls):
        need_build()
        need_tools("cpack", "dpkg-deb", "dpkg")
        cls.scratch = tempfile.mkdtemp(prefix="quillon-svc-")
        cls.root = os.path.join(cls.scratch, "root")
        for deb in build_packages(os.path.join(cls.scratch, "out")).values():
            run(["dpkg", "-x", deb, cls.root])
        cls.unit = read_unit(os.path.join(cls.root, "usr", UNIT_DIR, UNIT))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="q", dir=self.scratch)
        self.processes = []
        self.addCleanup(self.stop_all)
        d = self.dir
        self.plant = plant.Plant(root=d, default_dsn=False, notify=False)
        self.plant.write_template("CREATE TABLE IF NOT EXISTS readings (value REAL);\n"
                                  "INSERT INTO readings VALUES (%T.P1%)\n", pipe=self.PIPE)
        self.pipes = self.plant.pipe_dir
        self.database = os.path.join(d, "plant.db")
        self.plant.add_sqlite_dsn(plant.DEFAULT_DSN, self.database)
        # The instance's configuration file, as an administrator writes it.
        self.conf = os.path.join(d, self.PIPE + ".conf")
        plant_env = self.plant.plant_env()
        with open(self.conf, "w", encoding="ascii") as f:
            f.write("QUILLON_OPTIONS='-p1 -dDSN=MERID2ODBC;UID=;PASS=;'\n"
                    "CDL_CONFIG_ROOT=%s\nRXL_PIPE_DIR=%s\nCDL_OUTPUT_CHARSET=UTF-8\n"
                    "ODBCSYSINI=%s\nODBCINI=%s\n"
                    % tuple(plant_env[k] for k in ("CDL_CONFIG_ROOT", "RXL_PIPE_DIR", "ODBCSYSINI", "ODBCINI")))
        # Stands in for the unit's state folder, its working directory.
        self.work = os.path.join(d, "state", self.PIPE)
        os.makedirs(self.work)
        self.notify_path = os.path.join(d, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM | socket.SOCK_CLOEXEC)
        self.addCleanup(self.notify.close)
        self.notify.bind(self.notify_path)

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                process.kill()
                process.wait()

    def start_tmserver(self):
        points = os.path.join(self.dir, "points.txt")
        with open(points, "w", encoding="ascii") as f:
            f.write("T.P1\t42.5\n")
        self.processes.append(plant.launch_tmserver(
            os.path.join(self.root, "usr/bin/tmserver"), self.PIPE, points, os.path.join(self.dir, "tmserver"),
            dict(os.environ, RXL_PIPE_DIR=self.pipes), self.dir))

    def start_gateway(self):
        """Runs the unit's command line in the unit's environment; gives the process."""
        env = {key: value for key, value in os.environ.items()
               if key not in ("NOTIFY_SOCKET", "JOURNAL_STREAM", "LISTEN_FDS", "LISTEN_PID")}
        unit_env = unit_environment(self.unit, self.PIPE)
        unit_env.update(read_environment_file(self.conf))
        env.update(unit_env)
        env["HOME"] = self.dir
        # A sanitized build leaves out of its leak report what the SQLite
        # driver allocates, itself or through libodbcinst (its profile cache):
        # those are the driver's, not the gateway's.
        env["LSAN_OPTIONS"] = ":".join(filter(None, [env.get("LSAN_OPTIONS"), plant.LSAN_OPTIONS]))
        env["NOTIFY_SOCKET"] = self.notify_path
        argv = unit_command(self.unit, self.PIPE, unit_env)
        self.assertEqual(argv[:2], ["/usr/bin/quillon", self.PIPE])
        argv[0] = os.path.join(self.root, argv[0].lstrip("/"))
        self.stdout = open(os.path.join(self.dir, "stdout"), "wb+")
        self.stderr = open(os.path.join(self.dir, "stderr"), "wb+")
        self.addCleanup(self.stdout.close)
        self.addCleanup(self.stderr.close)
        gateway = subprocess.Popen(argv, cwd=self.work, env=env, stdin=subprocess.DEVNULL,
                                   stdout=self.stdout, stderr=self.stderr)
        self.processes.append(gateway)
        return gateway

    def notifications_until(self, gateway, wanted, seconds):
        """Reads notify messages until one line equals wanted or the time is up."""
        lines = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.notify.settimeout(0.2)
            try:
                message = self.notify.recv(4096)
            except socket.timeout:
                if gateway.poll() is not None:
                    break
                continue
            lines.extend(message.decode("utf-8", errors="replace").splitlines())
            if wanted in lines:
                break
        return lines

    def error_text(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def test_working_directory_is_the_state_directory(self):
        # The template copy is written into the working directory, which only
        # exists because the unit asks for it as its state folder.
        working = specifiers(unit_value(self.unit, "WorkingDirectory"), self.PIPE)
        states = specifiers(unit_value(self.unit, "StateDirectory"), self.PIPE).split()
        self.assertEqual(working, "/var/lib/" + states[0])
        # The guide's database folder is writable under ProtectSystem=strict.
        self.assertIn("quillon-data", states)

    def test_ready_then_clean_stop_on_sigterm(self):
        self.start_tmserver()
        gateway = self.start_gateway()
        lines = self.notifications_until(gateway, "READY=1", 60)
        self.assertIn("READY=1", lines, self.error_text().decode("utf-8", errors="replace"))
        self.assertTrue(any(line.startswith("STATUS=") for line in lines), lines)

        # A cycle has run through the packaged binary and the ODBC driver.
        self.assertEqual(self.wait_for_reading(gateway, 60), 42.5)

        gateway.send_signal(signal.SIGTERM)
        # The stop is seen between cycles; the service manager waits for it
        # as long as the unit's TimeoutStopSec= (a loaded machine may make a
        # sanitized cycle slow, which is no fault of the stop).
        limit = max(int(unit_value(self.unit, "TimeoutStopSec")), 60)
        try:
            code = gateway.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.fail("the gateway did not stop within %d s of SIGTERM" % limit)
        self.assertEqual(code, 0, self.error_text().decode("utf-8", errors="replace"))
        self.assertIn(STOP_TEXT, self.error_text())
        self.assertNotIn("lastquery.sql", os.listdir(self.work))

    def test_failed_start_ends_with_code_0_and_never_ready(self):
        # No TM server: start-up fails, ends with code 0 and never says it is
        # ready. The unit's restart policy rests on that: under Type=notify an
        # end before READY=1 is a failure, which Restart=on-failure retries.
        gateway = self.start_gateway()
        lines = self.notifications_until(gateway, "READY=1", 30)
        self.assertNotIn("READY=1", lines)
        self.assertEqual(gateway.wait(timeout=30), 0)
        self.assertEqual(unit_value(self.unit, "Type"), "notify")
        self.assertEqual(unit_value(self.unit, "Restart"), "on-failure")

    def wait_for_reading(self, gateway, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertIsNone(gateway.poll(), self.error_text().decode("utf-8", errors="replace"))
            try:
                with contextlib.closing(sqlite3.connect("file:%s?mode=ro" % self.database,
                                                        uri=True, timeout=1)) as db:
                    row = db.execute("SELECT value FROM readings").fetchone()
                if row is not None:
                    return row[0]
            except sqlite3.OperationalError:
                pass
            time.sleep(0.2)
        self.fail("no reading reached the database within %d s" % seconds)
        return None


def make_dpkg_root(root):
    """An empty dpkg database below root, so that dpkg --root can install there."""
    admin = os.path.join(root, "var/lib/dpkg")
    for folder in ("info", "updates", "triggers"):
        os.makedirs(os.path.join(admin, folder))
    for name in ("status", "available"):
        open(os.path.join(admin, name), "w").close()
    os.makedirs(os.path.join(root, "etc"))


def dpkg_in(root, *argv):
    """dpkg on the scratch root. The maintainer scripts run outside a chroot
    with DPKG_ROOT set, as they are written to; the libraries the packages
    depend on are not in the scratch root."""
    return run(["dpkg", "--root=" + root, "--force-script-chrootless", "--force-depends",
                "--log=/dev/null"] + list(argv))


def group_entry(root, name):
    with open(os.path.join(root, "etc/group"), encoding="utf-8") as groups:
        for line in groups:
            fields = line.rstrip("\n").split(":")
            if fields[0] == name:
                return int(fields[2]), fields[3].split(",") if fields[3] else []
    return None


# What an operator puts in the places the guide's recipes give, and what the
# unit leaves in an instance's state folder. Each must survive remove and purge.
OPERATOR_FILES = {
    "var/lib/quillon-data/plant.db": b"SQLite format 3\0 the plant's history",
    "etc/quillon/PLANT1.conf": b"QUILLON_OPTIONS='-p60 -dDSN=PLANT1;'\n",
    "etc/quillon/odbc.ini": b"[PLANT1]\nDriver=SQLite3\nDatabase=/var/lib/quillon-data/plant.db\n",
    "var/lib/cordale/config/TM_SERVER/PLANT1/_QUILLON": b"INSERT INTO t VALUES (%T.P1%)\n",
    # An earlier guide put the database beside the instances' state folders.
    "var/lib/quillon/plant.db": b"SQLite format 3\0 an older recipe's history",
}
# What the unit makes and a purge may take: a template copy left by a killed task.
UNIT_FILES = ["var/lib/quillon/PLANT1/lastquery.sql"]


class ScratchRootTest(unittest.TestCase):
    """The packages installed, removed and purged by dpkg in a scratch root."""

    @classmethod
    def setUpClass(cls):
        need_build()
        need_tools("cpack", "dpkg", "dpkg-deb", "systemd-sysusers", "systemd-tmpfiles")
        if os.geteuid() != 0:
            raise unittest.SkipTest("dpkg --root with a service user and a group needs root")
        cls.scratch = tempfile.mkdtemp(prefix="quillon-root-")
        cls.debs = build_packages(os.path.join(cls.scratch, "out"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def installed_root(self, name):
        root = os.path.join(self.scratch, name)
        make_dpkg_root(root)
        dpkg_in(root, "-i", self.debs["quillon"], self.debs["tmserver"])
        return root

    def test_install_makes_the_user_group_and_pipe_folder(self):
        root = self.installed_root("install")
        for name in QUILLON_FILES + TMSERVER_FILES:
            self.assertTrue(os.path.isfile(os.path.join(root, "usr", name)), name)
        rexlink = group_entry(root, "rexlink")
        self.assertIsNotNone(rexlink, "no group rexlink")
        self.assertIn("quillon", rexlink[1])
        self.assertIsNotNone(group_entry(root, "quillon"))
        pipes = os.stat(os.path.join(root, "run/rexlink"))
        self.assertEqual(oct(pipes.st_mode & 0o7777), oct(0o3770))
        self.assertEqual((pipes.st_uid, pipes.st_gid), (0, rexlink[0]))
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/quillon")))
        data = os.stat(os.path.join(root, "var/lib/quillon-data"))
        quillon = group_entry(root, "quillon")[0]
        self.assertEqual((oct(data.st_mode & 0o7777), data.st_gid), (oct(0o750), quillon))

    def test_remove_and_purge_keep_the_operators_files(self):
        for case, operator in [("package files only", {}), ("operator's files", OPERATOR_FILES)]:
            with self.subTest(case=case):
                root = self.installed_root(case.replace(" ", "_").replace("'", ""))
                for name, content in list(operator.items()) + [(n, b"copy") for n in UNIT_FILES]:
                    os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                    with open(os.path.join(root, name), "wb") as f:
                        f.write(content)
                for action in ("-r", "-P"):
                    dpkg_in(root, action, "quillon", "tmserver")
                    for name, content in operator.items():
                        with open(os.path.join(root, name), "rb") as f:
                            self.assertEqual(f.read(), content, "%s after dpkg %s" % (name, action))
                for name in QUILLON_FILES + TMSERVER_FILES:
                    self.assertFalse(os.path.exists(os.path.join(root, "usr", name)), name)
                for name in UNIT_FILES:
                    self.assertFalse(os.path.exists(os.path.join(root, name)), name)
                if not operator:
                    for folder in ("var/lib/quillon", "etc/quillon"):
                        self.assertFalse(os.path.exists(os.path.join(root, folder)), folder)
                status = subprocess.run(["dpkg", "--root=" + root, "-s", "quillon"],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertNotEqual(status.returncode, 0, status.stdout)


class LintianTest(unittest.TestCase):
    """lintian finds no error in either package."""

    def test_no_errors(self):
        need_build()
        need_tools("cpack", "dpkg-deb", "lintian")
        scratch = tempfile.mkdtemp(prefix="quillon-lintian-")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        debs = build_packages(os.path.join(scratch, "out"))
        done = subprocess.run(["lintian", "--no-tag-display-limit"] + sorted(debs.values()),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=280)
        report = done.stdout.decode(errors="replace")
        errors = [line for line in report.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [], report)
        # lintian exits 1 only for errors (and 2 when it could not run).
        self.assertEqual(done.returncode, 0, report)


class GuideTest(unittest.TestCase):
    """The guide's service section says what the shipped unit and EXAMPLE.conf do."""

    def setUp(self):
        if not SOURCE_DIR:
            raise unittest.SkipTest("QUILLON_SOURCE_DIR not set")
        with open(os.path.join(SOURCE_DIR, "docs", "guide.md"), encoding="utf-8") as guide:
            text = guide.read()
        start = text.find("\n## Running as a service\n")
        self.assertGreaterEqual(start, 0, "no section Running as a service")
        end = text.find("\n## ", start + 1)
        self.section = text[start:end if end >= 0 else len(text)]
        self.unit = read_unit(os.path.join(SOURCE_DIR, "packaging", UNIT))

    def test_unit_settings_are_the_guides(self):
        for key in ("Type", "Restart", "RestartSec", "WatchdogSec", "StartLimitBurst",
                    "StartLimitIntervalSec"):
            section = "Unit" if key.startswith("StartLimit") else "Service"
            with self.subTest(key=key):
                self.assertIn("`%s=%s`" % (key, unit_value(self.unit, key, section)), self.section)

    def test_every_example_setting_is_explained(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "EXAMPLE.conf"), encoding="utf-8") as f:
            names = {line.lstrip("#").split("=")[0] for line in f
                     if "=" in line and line.lstrip("#")[:1].isupper()
                     and line.lstrip("#").split("=")[0].isupper()}
        self.assertIn("QUILLON_OPTIONS", names)
        for name in sorted(names):
            with self.subTest(name=name):
                self.assertIn("`" + name, self.section)


if __name__ == "__main__":
    unittest.main()
