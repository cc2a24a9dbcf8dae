#!/usr/bin/env python3
"""Tests of lib.sh's database server start and stop and build lock, run through bash
against real processes: a real embedded database server, and stand-ins
whose command lines look like one."""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

LIB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib.sh")


def bash(script, **kwargs):
    """Runs `script` in a bash that has sourced lib.sh."""
    return subprocess.run(["bash", "-c", f'source "{LIB}"\n{script}'], capture_output=True,
                          text=True, **kwargs)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(") ", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def look_alike(*args):
    """A process whose command line reads `python3 -c ... ARGS`."""
    return subprocess.Popen(["python3", "-c", "import time; time.sleep(120)", *args])


class DbServerStopTest(unittest.TestCase):
    """What a stop ends: only the database server of the store it names."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="lv-lib-test.")
        cls.tree = os.path.join(cls.tmp, "tree")
        os.makedirs(os.path.join(cls.tree, "run", "data"))
        cls.store = os.path.join(cls.tree, "run", "data", "lorvanta.h2")
        cls.port = free_port()
        pid_file = os.path.join(cls.tree, "run", "data", "db.pid")
        started = bash(f'start_dbserver 127.0.0.1 {cls.port} "{cls.store}" "{pid_file}"')
        assert started.returncode == 0, started.stdout + started.stderr
        with open(pid_file) as f:
            cls.server = int(f.read())

    @classmethod
    def tearDownClass(cls):
        if alive(cls.server):
            os.kill(cls.server, signal.SIGTERM)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.others = []

    def tearDown(self):
        for p in self.others:
            p.kill()
            p.wait()

    def other(self, *args):
        p = look_alike(*args)
        self.others.append(p)
        return p

    def test_a_stop_leaves_every_process_but_its_server_alone(self):
        cases = [
            # (what the pid file names, the store the stop is for)
            ("a program of another kind", lambda: self.other("sleep"), self.store),
            ("a server of another store", lambda: self.other("DbServer", "127.0.0.1", "1",
                                                            "/elsewhere/lorvanta.h2"), self.store),
            ("a server in memory, for a store", lambda: self.other("DbServer", "127.0.0.1", "1",
                                                                  ""), self.store),
            ("a server of a store, for one in memory",
             lambda: self.other("DbServer", "127.0.0.1", "1", self.store), ""),
            ("the class's name without its arguments", lambda: self.other("DbServer"), None),
            ("the real server, for another store", lambda: None, "/elsewhere/lorvanta.h2"),
        ]
        for name, make, store in cases:
            with self.subTest(name):
                process = make()
                pid = process.pid if process else self.server
                pid_file = os.path.join(self.tmp, "other.pid")
                with open(pid_file, "w") as f:
                    f.write(f"{pid}\n")
                store_arg = "" if store is None else f'"{store}"'
                stop = bash(f'stop_dbserver "{pid_file}" {store_arg}\nend_dbserver {pid} {store_arg}')
                self.assertEqual(0, stop.returncode, stop.stderr)
                self.assertTrue(alive(pid), f"{name}: pid {pid} was stopped")
        self.assertEqual(0, bash(f"db_answers 127.0.0.1 {self.port}").returncode)

    def test_a_tree_reached_through_a_link_is_one_tree(self):
        tree = os.path.join(self.tmp, "linked")
        link = os.path.join(self.tmp, "link")
        os.makedirs(os.path.join(tree, "run", "data"))
        os.symlink(tree, link)
        store = os.path.join(tree, "run", "data", "lorvanta.h2")
        pid_file = os.path.join(tree, "run", "data", "db.pid")
        cases = [
            # (the store on the server's command line, the store the run names)
            ("started through the link, taken over by the real path",
             os.path.join(link, "run", "data", "lorvanta.h2"), store),
            ("started by the real path, taken over through the link",
             store, os.path.join(link, "run", "data", "lorvanta.h2")),
        ]
        for name, started, found in cases:
            with self.subTest(name):
                server = self.other("DbServer", "127.0.0.1", "1", started)
                with open(pid_file, "w") as f:
                    f.write(f"{server.pid}\n")
                left = bash(f'dbserver_left "{pid_file}" "{found}"')
                self.assertEqual(str(server.pid), left.stdout.strip(), left.stderr)
                self.assertTrue(os.path.exists(pid_file))
                said = bash(f"describe_dbserver {server.pid}").stdout.strip()
                self.assertEqual(f"the embedded database server of {tree}/run, pid {server.pid}", said)
                self.assertEqual(0, bash(f'end_dbserver {server.pid} "{found}"').returncode)
                self.assertIsNotNone(server.poll(), "its own server was left running")
        # The run's own paths: a tree whose scripts are reached through a
        # link names its store by the real path.
        repo = os.path.dirname(os.path.dirname(LIB))
        os.symlink(repo, os.path.join(self.tmp, "repo-link"))
        root = subprocess.run(["bash", "-c", f'source "{self.tmp}/repo-link/scripts/lib.sh"\necho "$REPO_ROOT"'],
                              capture_output=True, text=True)
        self.assertEqual(os.path.realpath(repo), root.stdout.strip(), root.stderr)

    def test_the_store_names_whose_server_answers_on_a_port(self):
        owner = bash(f"port_owner {self.port}")
        self.assertEqual(str(self.server), owner.stdout.strip(), owner.stderr)
        said = bash(f"describe_dbserver {self.server}").stdout.strip()
        self.assertEqual(f"the embedded database server of {self.tree}/run, pid {self.server}", said)
        other = self.other("DbServer", "127.0.0.1", "1", "")
        said = bash(f"describe_dbserver {other.pid}").stdout.strip()
        self.assertEqual(f"an embedded database server in memory, pid {other.pid}", said)
        self.assertEqual(f"pid {os.getpid()}, python3",
                         bash(f"describe_dbserver {os.getpid()}").stdout.strip())
        self.assertNotEqual(0, bash(f"port_owner {free_port()}").returncode)

    # Last: it ends the class's server.
    def test_zz_a_stop_ends_its_server_and_waits_for_it(self):
        pid_file = os.path.join(self.tmp, "own.pid")
        with open(pid_file, "w") as f:
            f.write(f"{self.server}\n")
        stop = bash(f'stop_dbserver "{pid_file}" "{self.store}"')
        self.assertEqual(0, stop.returncode, stop.stderr)
        self.assertFalse(alive(self.server), "the stop returned before its server ended")
        self.assertFalse(os.path.exists(pid_file))
        self.assertNotEqual(0, bash(f"db_answers 127.0.0.1 {self.port}").returncode)


class RunDbServerTest(unittest.TestCase):
    """A run's own server: its start knows it from another answering on the
    port, and its end stops it whatever became of the run's output."""

    @classmethod
    def setUpClass(cls):
        # Fetched and compiled once, before the starts that race.
        prepared = bash("prepare_dbserver")
        assert prepared.returncode == 0, prepared.stdout + prepared.stderr

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lv-lib-test.")

    def tearDown(self):
        for name in os.listdir(self.tmp):
            if name.endswith(".pid"):
                with open(os.path.join(self.tmp, name)) as f:
                    pid = int(f.read())
                if alive(pid):
                    os.kill(pid, signal.SIGTERM)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def test_of_two_servers_started_at_once_on_a_port_one_has_it_and_the_other_says_so(self):
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                port = free_port()
                pid_files = [os.path.join(self.tmp, f"{attempt}-{i}.pid") for i in range(2)]
                starts = [subprocess.Popen(["bash", "-c", f'source "{LIB}"\nstart_dbserver 127.0.0.1 {port} "" "{f}"'],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                          for f in pid_files]
                ended = [(p.wait(timeout=120), p.communicate()[1]) for p in starts]
                self.assertEqual([0, 3], sorted(status for status, _ in ended), ended)
                winner = [status for status, _ in ended].index(0)
                with open(pid_files[winner]) as f:
                    server = f.read().strip()
                self.assertEqual(server, bash(f"port_owner {port}").stdout.strip())
                self.assertEqual(f"The database server cannot start: cannot listen on 127.0.0.1:{port} "
                                 "(Address already in use): another program has that port.\n",
                                 ended[1 - winner][1])
                self.assertFalse(os.path.exists(pid_files[1 - winner]))

    def test_a_run_ended_with_its_output_gone_ends_its_server_and_waits_for_it(self):
        # A closed terminal signals the processes of the run (the service, a
        # child the shell waits for, and the shell; a server that the run
        # started too, one it took over not), and the reader of a pipe on
        # the output (tee) has gone. Bash reports the service's end there,
        # at a moment of its own: during the clean-up in about half of the
        # runs, hence the rounds.
        cases = [
            # (how the run ends, whether it started the server or took it over)
            ("a closed terminal, its own server", signal.SIGHUP, True),
            ("a closed terminal, a server taken over", signal.SIGHUP, False),
            ("a kill of the whole run, its own server", signal.SIGTERM, True),
            ("a kill of the whole run, a server taken over", signal.SIGTERM, False),
        ]
        for n, (name, sig, own) in enumerate(cases * 3):
            with self.subTest(name, round=n // len(cases)):
                port = free_port()
                store = os.path.join(self.tmp, f"{n}.h2")
                pid_file = os.path.join(self.tmp, f"{n}.pid")
                ready = os.path.join(self.tmp, f"{n}.ready")
                start = f'start_dbserver 127.0.0.1 {port} "{store}" "{pid_file}"'
                if not own:
                    left = bash(start)
                    self.assertEqual(0, left.returncode, left.stderr)
                    start = f'DBSERVER_PID="$(cat "{pid_file}")"'
                reader, writer = os.pipe()
                run = subprocess.Popen(
                    ["bash", "-c", f'source "{LIB}"\n{start}\n'
                     f'trap \'end_run_dbserver "$DBSERVER_PID" "{store}" "{pid_file}"\' EXIT\n'
                     f'touch "{ready}"\n(exec sleep 120)'],
                    stdout=writer, stderr=writer, start_new_session=True)
                os.close(writer)
                for _ in range(600):
                    if os.path.exists(ready) or run.poll() is not None:
                        break
                    time.sleep(0.1)
                self.assertTrue(os.path.exists(ready), "the server did not start")
                with open(pid_file) as f:
                    server = int(f.read())
                os.close(reader)
                os.killpg(run.pid, sig)
                self.assertEqual(-sig, run.wait(timeout=60), "the clean-up did not go on to its end")
                self.assertFalse(alive(server), "the run ended before its server")
                self.assertFalse(os.path.exists(pid_file))


class BuildLockTest(unittest.TestCase):
    """One build in a build folder at a time."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="lv-lib-test.")
        self.dir = os.path.join(self.tmp, "build")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def first_build(self, script):
        """Starts a shell that takes the lock and runs `script`; returns it
        once it holds the lock."""
        held = os.path.join(self.tmp, "held")
        p = subprocess.Popen(["bash", "-c", f'source "{LIB}"\nhold_build_lock "{self.dir}"\n'
                              f'touch "{held}"\n{script}'])
        for _ in range(200):
            if os.path.exists(held):
                return p
            time.sleep(0.02)
        self.fail("the first build never took the lock")

    def second_build(self):
        """Runs a second build in the folder; returns (its output, the time
        it took the lock)."""
        second = bash(f'hold_build_lock "{self.dir}"\ndate +%s.%N')
        self.assertEqual(0, second.returncode, second.stderr)
        return second.stderr, float(second.stdout)

    def test_a_second_build_waits_for_the_first_naming_it(self):
        end = os.path.join(self.tmp, "first-ended")
        first = self.first_build(f'sleep 1.5\ndate +%s.%N > "{end}"')
        said, took_at = self.second_build()
        first.wait()
        self.assertEqual(f"Waiting for the build under way in {self.dir}/ to end (pid {first.pid})...\n", said)
        with open(end) as f:
            self.assertGreaterEqual(took_at, float(f.read()), "it took the lock before the first ended")

    def test_a_build_whose_script_was_killed_holds_the_folder_until_its_end(self):
        # The script's build goes on after a kill -9 of the script: the
        # second waits for that process, which is the one it names.
        marker = os.path.join(self.tmp, "build-pid")
        first = self.first_build(f'(echo "$BASHPID" > "{marker}"; exec sleep 1.5) &\n'
                                 f'while [ ! -s "{marker}" ]; do sleep 0.01; done\nkill -9 $$')
        first.wait()
        with open(marker) as f:
            orphan = int(f.read())
        self.assertTrue(alive(orphan))
        said, took_at = self.second_build()
        self.assertEqual(f"Waiting for the build under way in {self.dir}/ to end (pid {orphan})...\n", said)
        self.assertFalse(alive(orphan), "it took the lock while the killed script's build ran")

    def test_no_build_under_way_takes_it_at_once_and_the_holder_may_take_it_again(self):
        held = bash(f'hold_build_lock "{self.dir}"\nhold_build_lock "{self.dir}"\n'
                    f'(hold_build_lock "{self.dir}"; echo nested)')
        self.assertEqual(0, held.returncode, held.stderr)
        self.assertEqual("", held.stderr)
        self.assertEqual("nested\n", held.stdout)
        # The lock went with the shell that held it.
        self.assertEqual("", self.second_build()[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
