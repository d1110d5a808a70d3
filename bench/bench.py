#!/usr/bin/env python3
"""satchel's benchmark table: every figure beside its anchor, measured in one run.

Run through bench/run.sh, which builds what this needs.  This script prepares
real trees that the machine already has, packs them, and times the launchers
and the anchors in alternation, REPS times each (median, and the largest
deviation of one run from it).  The table goes to standard output and, as
Markdown and JSON, into the work directory.
"""

import argparse
import datetime
import glob
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GROUPS = ("pack", "linux", "drain", "crc", "wine", "memory", "size", "writer", "fixed", "stamp", "cores", "levels",
          "prune")
# The levels of the table of sizes and times that the default level is chosen from.
TABLE_LEVELS = (3, 9, 12, 15, 19)
SINGLE_BYTES = 64_487_424  # 61.5 MiB: the single-file tree's one large file
MiB = 1 << 20
GiB = 1 << 30


T0 = time.perf_counter()


def log(msg):
    t = time.perf_counter() - T0
    print(f"bench: [{int(t // 60):2d}:{int(t % 60):02d}] {msg}", file=sys.stderr, flush=True)


def die(msg):
    log(f"error: {msg}")
    sys.exit(1)


# --- running and timing ------------------------------------------------------

class Completed:
    def __init__(self, returncode, stdout, cpu):
        self.returncode = returncode
        self.stdout = stdout
        self.cpu = cpu  # user + system seconds of the process and the children it waited for


def run(argv, env=None, cwd=None, check=True, capture=False):
    """Runs argv; returns (wall seconds, Completed)."""
    full_env = dict(os.environ)
    if env:
        full_env.update(env)
    # Standard error goes to a file, not a pipe: Wine's helper processes
    # outlive the program and would hold a pipe open.
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, env=full_env, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=out if capture else subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        t = time.perf_counter() - t0
        p.returncode = os.waitstatus_to_exitcode(status)
        out.seek(0)
        done = Completed(p.returncode, out.read() if capture else b"", usage.ru_utime + usage.ru_stime)
        if check and done.returncode != 0:
            err.seek(0)
            die(f"{' '.join(map(str, argv))} ended with status {done.returncode}: "
                f"{err.read().decode(errors='replace').strip()[:2000]}")
    return t, done


def shell(cmd, env=None, check=True):
    return run(["bash", "-o", "pipefail", "-c", cmd], env=env, check=check)


def sync():
    os.sync()


class Sample:
    """Values of one quantity over the repetitions; for times, also the CPU
    seconds of the same runs (cpu, a Sample, or None)."""

    def __init__(self, values, cpu=None):
        self.values = list(values)
        self.cpu = Sample(cpu) if cpu is not None else None

    @property
    def median(self):
        return statistics.median(self.values)

    @property
    def spread(self):
        """Largest deviation of one run from the median, relative to it."""
        m = self.median
        if m == 0:
            return 0.0
        return max(abs(v - m) for v in self.values) / m

    def json(self):
        d = {"median": self.median, "spread": self.spread, "values": self.values}
        if self.cpu:
            d["cpu"] = self.cpu.json()
        return d


def timed(result):
    """(wall, cpu) of a run() result."""
    t, done = result
    return t, done.cpu


def alternate(reps, steps, min_seconds=0.0, max_reps=40):
    """Runs each step once per repetition, rotating which goes first: reps
    repetitions, and more (up to max_reps) until min_seconds have passed, so
    that short runs get enough of them on a busy machine.
    steps: list of (name, fn); fn() returns a number or (wall, cpu).
    Returns {name: Sample}."""
    got = {name: [] for name, _ in steps}
    t0 = time.perf_counter()
    i = 0
    while i < reps or (time.perf_counter() - t0 < min_seconds and i < max_reps):
        k = i % len(steps)
        for name, fn in steps[k:] + steps[:k]:
            got[name].append(fn())
        i += 1
    out = {}
    for name, v in got.items():
        if v and isinstance(v[0], tuple):
            out[name] = Sample([x[0] for x in v], [x[1] for x in v])
        else:
            out[name] = Sample(v)
    return out


# --- formatting --------------------------------------------------------------

def fmt_s(sample):
    m = sample.median
    text = f"{m:.3f} s" if m < 10 else f"{m:.1f} s"
    return f"{text} ±{sample.spread * 100:.0f}%"


def fmt_ms(sample):
    return f"{sample.median * 1000:.2f} ms ±{sample.spread * 100:.0f}%"


def fmt_bytes(n):
    if n >= GiB:
        return f"{n / GiB:.2f} GiB"
    if n >= MiB:
        return f"{n / MiB:.1f} MiB"
    if n >= 1024:
        return f"{n / 1024:.1f} KiB"
    return f"{n} B"


def fmt_rate(sample):
    return f"{sample.median / 1e9:.3f} GB/s ±{sample.spread * 100:.0f}%"


# --- the machine -------------------------------------------------------------

def machine():
    cpu = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = 0
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    mem = int(line.split()[1]) * 1024
    except OSError:
        pass

    def first_line(argv):
        try:
            out = subprocess.run(argv, capture_output=True, text=True).stdout.strip()
            return out.splitlines()[0] if out else "?"
        except OSError:
            return "?"

    try:
        import zlib
        zlib_version = zlib.ZLIB_RUNTIME_VERSION
    except Exception:
        zlib_version = "?"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu,
        "nproc": os.cpu_count(),
        "memory": fmt_bytes(mem),
        "kernel": platform.release(),
        "gcc": first_line(["g++", "--version"]),
        "zstd": first_line(["zstd", "--version"]).strip("* "),
        "zlib": zlib_version,
        "wine": first_line(["wine", "--version"]),
        "load": " ".join(f"{x:.1f}" for x in os.getloadavg()),
    }


# --- trees -------------------------------------------------------------------

def link_or_copy(src, dst):
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    try:
        os.link(src, dst)
    except OSError:
        shutil.copyfile(src, dst)


def mirror(src_root, dst_root):
    """The regular files below src_root, hard-linked (or copied) below dst_root.
    A symbolic link to a regular file counts as that file; others are left out."""
    count = 0
    for dirpath, dirnames, filenames in os.walk(src_root):
        dirnames.sort()
        for name in sorted(filenames):
            src = os.path.join(dirpath, name)
            real = os.path.realpath(src)
            if not os.path.isfile(real):
                continue
            rel = os.path.relpath(src, src_root)
            link_or_copy(real, os.path.join(dst_root, rel))
            count += 1
    return count


def tree_stats(root):
    files = 0
    size = 0
    biggest = 0
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            st = os.lstat(os.path.join(dirpath, name))
            files += 1
            size += st.st_size
            biggest = max(biggest, st.st_size)
    return {"files": files, "bytes": size, "largest": biggest}


def deterministic_tar(src_dir, out_path):
    """An uncompressed tar of src_dir, the same bytes for the same files."""
    shell(f"tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner --hard-dereference "
          f"-cf '{out_path}.part' -C '{os.path.dirname(src_dir)}' '{os.path.basename(src_dir)}' "
          f"&& mv '{out_path}.part' '{out_path}'")


def write_prefix(src, dst, n):
    with open(src, "rb") as f, open(dst, "wb") as g:
        left = n
        while left > 0:
            block = f.read(min(left, 8 * MiB))
            if not block:
                die(f"{src} is shorter than {n} bytes")
            g.write(block)
            left -= len(block)


def find_first(paths, what):
    for p in paths:
        if os.path.isdir(p):
            return p
    die(f"{what} not found (looked at {', '.join(paths)})")


class Trees:
    """The corpora, each a directory with two extra entry programs at its top:
    `true` (the machine's /bin/true, the child of linux-x64 launchers) and
    `hostname.exe` (Wine's, the child of windows-x64 launchers)."""

    def __init__(self, work):
        self.root = os.path.join(work, "trees")
        self.src = os.path.join(work, "sources")
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.src, exist_ok=True)
        self.wine_pe = find_first(["/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
                                   "/usr/lib/wine/x86_64-windows"], "Wine's x86_64-windows program tree")
        self.wine_unix = find_first(["/usr/lib/x86_64-linux-gnu/wine/x86_64-unix",
                                     "/usr/lib/wine/x86_64-unix"], "Wine's x86_64-unix tree")
        # Debian's Python standard library (the newest, if there are several).
        stdlibs = sorted((int(os.path.basename(os.path.dirname(p)).split(".")[1]), os.path.dirname(p))
                         for p in glob.glob("/usr/lib/python3.*/os.py"))
        self.python = find_first([d for _, d in reversed(stdlibs)], "a Python standard library below /usr/lib")
        self.gcc = find_first(["/usr/lib/gcc/x86_64-linux-gnu"], "the host compiler's library tree")
        self.hostname_exe = os.path.join(self.wine_pe, "hostname.exe")
        if not os.path.isfile(self.hostname_exe):
            die(f"{self.hostname_exe} missing")

    def gcc_tar(self):
        path = os.path.join(self.src, "gcc.tar")
        if not os.path.exists(path):
            log(f"making {path} (tar of {self.gcc})")
            deterministic_tar(self.gcc, path)
        if os.path.getsize(path) <= 1 << 27:
            die(f"{path} is not larger than 2^27 bytes")
        return path

    def make(self, name, build):
        """The tree `name`, built by build(dir) once per work directory."""
        path = os.path.join(self.root, name)
        stamp = path + ".ready"
        if not os.path.exists(stamp):
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(path)
            build(path)
            if not os.path.exists(os.path.join(path, "true")):
                link_or_copy(os.path.realpath("/bin/true"), os.path.join(path, "true"))
            if not os.path.exists(os.path.join(path, "hostname.exe")):
                link_or_copy(self.hostname_exe, os.path.join(path, "hostname.exe"))
            with open(stamp, "w") as f:
                f.write("ready\n")
        return path

    def small_files(self):
        """30,000 files of 40 to 2,000 bytes in 300 directories (the stamp rows)."""
        def build(d):
            rng = random.Random(30000)
            for i in range(30000):
                sub = os.path.join(d, f"d{i % 300:03d}")
                os.makedirs(sub, exist_ok=True)
                with open(os.path.join(sub, f"f{i:05d}.txt"), "wb") as f:
                    f.write(rng.randbytes(rng.randint(20, 1000)).hex().encode())
        return self.make("small-30k", build)

    def all(self):
        gcc_tar = self.gcc_tar()
        trees = {}
        trees["wine-pe"] = self.make("wine-pe", lambda d: mirror(self.wine_pe, d))
        trees["python-stdlib"] = self.make("python-stdlib", lambda d: mirror(self.python, d))

        def large(d):
            link_or_copy(gcc_tar, os.path.join(d, "gcc.tar"))
            mirror(self.wine_unix, os.path.join(d, "wine-unix"))
        trees["large"] = self.make("large", large)

        # One large file, as a program of 61.5 MiB is (a prefix of the big tar:
        # object files and archives of the compiler's, compressible as code is).
        trees["single-61m"] = self.make("single-61m",
                                        lambda d: write_prefix(gcc_tar, os.path.join(d, "app.bin"), SINGLE_BYTES))

        # Payloads of exactly 1 MiB and 1 GiB of contents, for the memory figure.
        def sized(total, parts):
            def build(d):
                true_size = os.path.getsize(os.path.realpath("/bin/true"))
                link_or_copy(os.path.realpath("/bin/true"), os.path.join(d, "true"))
                have = true_size
                for rel, src in parts:
                    size = os.path.getsize(src)
                    if have + size > total:
                        break
                    link_or_copy(src, os.path.join(d, rel))
                    have += size
                # Pad with prefixes of the big tar (a repeat further back than
                # the window, so it compresses like new data).
                k = 0
                while have < total:
                    n = min(total - have, os.path.getsize(gcc_tar))
                    write_prefix(gcc_tar, os.path.join(d, f"pad-{k}.bin"), n)
                    have += n
                    k += 1
            return build

        def files_of(root, prefix):
            out = []
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames.sort()
                for name in sorted(filenames):
                    src = os.path.realpath(os.path.join(dirpath, name))
                    if os.path.isfile(src):
                        out.append((os.path.join(prefix, os.path.relpath(os.path.join(dirpath, name), root)), src))
            return out

        # For 1 GiB the launcher runs no Windows child, so hostname.exe's bytes
        # are counted in the total too: built without it, then it is added.
        trees["mem-1m"] = self.make("mem-1m", sized(MiB - os.path.getsize(self.hostname_exe), []))
        trees["mem-1g"] = self.make("mem-1g", sized(GiB - os.path.getsize(self.hostname_exe),
                                                    files_of(self.wine_pe, "wine-pe") +
                                                    [("gcc.tar", gcc_tar)] +
                                                    files_of(self.python, "python")))
        return trees


# --- icons ---------------------------------------------------------------------

def pe_icon_images(path):
    """The images of the first icon group in a PE file's resources, as
    (group entry bytes without the id, image bytes), or [] when there is none."""
    import struct
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    opt = struct.unpack_from("<H", data, pe + 20)[0]
    rsrc_rva = struct.unpack_from("<I", data, pe + 24 + 112 + 2 * 8)[0]  # data directory 2 (PE32+)
    table = pe + 24 + opt
    base = None
    for i in range(sections):
        name, vsize, va, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if va <= rsrc_rva < va + max(vsize, rsize):
            base, delta = raw + (rsrc_rva - va), raw - va
    if base is None:
        return []

    def entries(off):
        named, ids = struct.unpack_from("<HH", data, base + off + 12)
        for k in range(named + ids):
            ident, target = struct.unpack_from("<II", data, base + off + 16 + 8 * k)
            yield ident, target

    def leaf(target):  # first data entry below a directory
        while target & 0x80000000:
            target = next(entries(target & 0x7FFFFFFF))[1]
        rva, size = struct.unpack_from("<II", data, base + target)
        return data[rva + delta: rva + delta + size]

    by_type = {ident: target for ident, target in entries(0)}
    if 3 not in by_type or 14 not in by_type:
        return []
    icons = {ident: leaf(t) for ident, t in entries(by_type[3] & 0x7FFFFFFF)}
    group = leaf(next(entries(by_type[14] & 0x7FFFFFFF))[1])
    count = struct.unpack_from("<H", group, 4)[0]
    out = []
    for k in range(count):
        entry = group[6 + 14 * k: 6 + 14 * (k + 1)]
        ident = struct.unpack_from("<H", entry, 12)[0]
        out.append((entry[:8], icons[ident]))
    return out


def dib_to_png(dib):
    """A 32-bit icon DIB (colour image, then mask) as PNG, the same pixels."""
    import struct
    import zlib
    _, width, height2, _, bits = struct.unpack_from("<IiiHH", dib, 0)
    if bits != 32:
        return None
    height = height2 // 2
    rows = []
    for y in range(height):
        src = 40 + (height - 1 - y) * width * 4
        row = bytearray(b"\0")
        for x in range(width):
            b, g, r, a = dib[src + 4 * x: src + 4 * x + 4]
            row += bytes((r, g, b, a))
        rows.append(bytes(row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def png_icon_from_exe(exe, ico_path):
    """Writes the exe's icon as an .ico of PNG images; returns its size, or 0."""
    import struct
    images = []
    for entry, dib in pe_icon_images(exe):
        png = dib_to_png(dib)
        if png is None:
            return 0
        images.append((entry, png))
    if not images:
        return 0
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for entry, png in images:
        out += entry + struct.pack("<II", len(png), offset)
        offset += len(png)
    for _, png in images:
        out += png
    with open(ico_path, "wb") as f:
        f.write(out)
    return len(out)


# --- the benchmark -----------------------------------------------------------

class Bench:
    def __init__(self, args):
        self.args = args
        self.src = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        self.build = os.path.abspath(args.build)
        self.work = os.path.abspath(args.work)
        self.reps = args.reps
        # Starts and drains take a second or less: twice as many runs of them.
        self.fast_reps = 2 * args.reps
        self.satchel = os.path.join(self.build, "bin", "satchel")
        self.benchtool = os.path.join(self.build, "bench", "benchtool")
        self.crc_bench = os.path.join(self.build, "bench", "crc32_bench")
        self.wine_run = os.path.join(self.src, "tests", "wine-run")
        self.linker_satchel = os.path.abspath(args.linker_satchel) if args.linker_satchel else None
        self.before_satchel = os.path.abspath(args.before_satchel) if args.before_satchel else None
        for p in (self.satchel, self.benchtool, self.crc_bench):
            if not os.access(p, os.X_OK):
                die(f"{p} is missing: run bench/run.sh, which builds it")
        self.out = os.path.join(self.work, "out")
        self.linux_cache = os.path.join(self.work, "cache-linux")
        self.wineprefix = os.path.join(self.build, "wineprefix")
        os.makedirs(self.out, exist_ok=True)
        self.only = set(args.only.split(",")) if args.only else set(GROUPS)
        unknown = self.only - set(GROUPS)
        if unknown:
            die(f"unknown groups: {', '.join(sorted(unknown))} (known: {', '.join(GROUPS)})")
        if args.no_wine:
            self.only.discard("wine")
        self.results = {"machine": machine(), "reps": self.reps}
        self.rows = []

    # -- packing

    def spec(self, name):
        return "{CACHE_DIR}\\satchel-bench\\" + name

    def pack(self, tree, name, target, level, tag="", extra=()):
        out = os.path.join(self.out, f"{name}-{target}{tag}" + (".exe" if target == "windows-x64" else ""))
        entry = "hostname.exe" if target == "windows-x64" else "true"
        t = timed(run([self.satchel, "pack", tree, "--entry", entry, "--output", out, "--target", target,
                       "--level", str(level), "--spec", self.spec(name + tag), "--quiet", "--shipped", *extra]))
        return out, t

    def ahead_launcher(self, shipped, name, target):
        """The user's own build (decoding ahead) around the same frame as the
        shipped build's launcher `shipped`: its attached data, header and
        trailer as the packer writes them, through --attached-data, with a
        target directory of its own."""
        info = self.frame(shipped)
        with open(info["path"], "rb") as f:
            frame_bytes = f.read()
        data = b"KAY" + frame_bytes
        data += b"\0" * 5 + (len(data) + 5).to_bytes(8, "little") + b"\0" * 3
        attached = shipped + ".attached"
        with open(attached, "wb") as f:
            f.write(data)
        out = os.path.join(self.out, f"{name}-{target}-ahead" + (".exe" if target == "windows-x64" else ""))
        run([self.satchel, "pack", "--attached-data", attached, "--output", out, "--target", target,
             "--spec", self.spec(name + "-ahead"), "--quiet"])
        _, listed = run([self.satchel, "list", out], capture=True)
        if b"decode ahead" not in listed.stdout:
            die(f"{out} does not decode ahead:\n{listed.stdout.decode(errors='replace')}")
        os.remove(attached)
        return out

    def tar_zst(self, tree, name, level, tag=""):
        out = os.path.join(self.out, f"{name}{tag}.tar.zst")
        t = timed(shell(f"tar --sort=name --hard-dereference -cf - -C '{tree}' . "
                        f"| zstd -{level} --long=27 -T0 -q -f -o '{out}'"))
        return out, t

    def frame(self, launcher):
        path = launcher + ".frame.zst"
        _, p = run([self.benchtool, "frame", launcher, path], capture=True)
        info = json.loads(p.stdout)
        info["path"] = path
        return info

    # -- the linux-x64 launcher

    def linux_env(self):
        return {"XDG_CACHE_HOME": self.linux_cache}

    def linux_target_dir(self, name):
        return os.path.join(self.linux_cache, "satchel-bench", name)

    def run_linux(self, launcher):
        return timed(run([launcher], env=self.linux_env()))

    # -- the windows-x64 launcher under Wine

    def wine_env(self):
        return {"SATCHEL_BUILD_DIR": self.build, "WINEPREFIX": self.wineprefix}

    def start_wineserver(self):
        run([self.wine_run, "cmd", "/c", "exit"], env=self.wine_env(), check=False)
        # A server that stays up, so that no run pays for its start.
        env = dict(os.environ, **self.wine_env())
        subprocess.run(["wineserver", "-p"], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop_wineserver(self):
        env = dict(os.environ, **self.wine_env())
        subprocess.run(["wineserver", "-k"], env=env, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wine_target_dir(self, name):
        users = os.path.join(self.wineprefix, "drive_c", "users")
        for user in sorted(os.listdir(users)):
            d = os.path.join(users, user, "AppData", "Local", "satchel-bench", name)
            if os.path.isdir(d):
                return d
        die(f"the windows-x64 launcher's target directory for {name} was not found below {users}")

    def run_wine(self, launcher):
        t, _ = run([self.wine_run, launcher], env=self.wine_env())
        return t

    # -- figures

    def check_same_files(self, tree, target_dir):
        """The unpacked directory holds the tree's files, byte for byte (by CRC),
        beside the files a launcher of the user's own keeps there (its record
        and its lock), which are set aside for the look."""
        own = [n for n in (".satchel-record", ".satchel-lock") if os.path.exists(os.path.join(target_dir, n))]
        aside = os.path.dirname(target_dir.rstrip("/"))
        for n in own:
            os.rename(os.path.join(target_dir, n), os.path.join(aside, n + ".aside"))
        try:
            _, a = run([self.benchtool, "crcpass", tree], capture=True)
            _, b = run([self.benchtool, "crcpass", target_dir], capture=True)
        finally:
            for n in own:
                os.rename(os.path.join(aside, n + ".aside"), os.path.join(target_dir, n))
        a, b = json.loads(a.stdout), json.loads(b.stdout)
        if a != b:
            die(f"{target_dir} does not hold the files of {tree}: {a} against {b}")

    def warm_cold_linux(self, name, tree, launchers, frame, tarball):
        """launchers: {"ahead": the user's own build, "shipped": the shipped
        build}, the same frame, each with its target directory; both are
        measured in the same alternation as the anchors."""
        targets = {"ahead": self.linux_target_dir(name + "-ahead"), "shipped": self.linux_target_dir(name)}
        for kind, exe in launchers.items():
            shutil.rmtree(targets[kind], ignore_errors=True)
            self.run_linux(exe)  # the first start fills the target directory
            self.check_same_files(tree, targets[kind])
        log(f"{name}: warm start, linux-x64, decoding ahead and --shipped")
        warm = alternate(self.fast_reps, min_seconds=20, steps=[
            ("ahead", lambda: self.run_linux(launchers["ahead"])),
            ("shipped", lambda: self.run_linux(launchers["shipped"])),
            ("zstd_t", lambda: timed(run(["zstd", "-t", "-q", frame["path"]]))),
            ("crc", lambda: timed(run([self.benchtool, "crcpass", targets["shipped"]]))),
        ])
        log(f"{name}: cold start, linux-x64, decoding ahead and --shipped")
        untar = os.path.join(self.work, "untar", name)

        def cold_launcher(kind):
            def go():
                shutil.rmtree(targets[kind], ignore_errors=True)
                sync()
                return self.run_linux(launchers[kind])
            return go

        def cold_tar():
            shutil.rmtree(untar, ignore_errors=True)
            os.makedirs(untar)
            sync()
            return timed(run(["tar", "-I", "zstd", "-xf", tarball, "-C", untar]))

        cold = alternate(self.fast_reps, [("ahead", cold_launcher("ahead")), ("shipped", cold_launcher("shipped")),
                                          ("tar", cold_tar)], min_seconds=20)
        shutil.rmtree(untar, ignore_errors=True)
        for kind in launchers:
            self.check_same_files(tree, targets[kind])
        return warm, cold

    def warm_cold_wine(self, name, tree, launchers):
        """launchers: {"ahead": ..., "shipped": ...} as for linux-x64."""
        targets = {}
        for kind, exe in launchers.items():
            self.run_wine(exe)
            targets[kind] = self.wine_target_dir(name + ("-ahead" if kind == "ahead" else ""))
            self.check_same_files(tree, targets[kind])
        log(f"{name}: warm start, windows-x64 under Wine, decoding ahead and --shipped")
        warm = alternate(self.reps, [(kind, (lambda e: lambda: self.run_wine(e))(exe))
                                     for kind, exe in launchers.items()])
        log(f"{name}: cold start, windows-x64 under Wine, decoding ahead and --shipped")

        def cold(kind):
            def go():
                shutil.rmtree(targets[kind], ignore_errors=True)
                sync()
                return self.run_wine(launchers[kind])
            return go

        cold_s = alternate(self.reps, [(kind, cold(kind)) for kind in launchers])
        return warm, cold_s

    def crc_figures(self):
        log("CRC-32 against zlib and a byte loop")
        out = os.path.join(self.out, "crc32.json")
        run([self.crc_bench, f"--benchmark_repetitions={self.reps}",
             "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.5",
             f"--benchmark_out={out}", "--benchmark_out_format=json"])
        with open(out) as f:
            data = json.load(f)
        rates = {}
        for b in data["benchmarks"]:
            if b.get("run_type") != "iteration" or b.get("error_occurred"):
                continue
            rates.setdefault(b["run_name"], []).append(b["bytes_per_second"])
        return {k: Sample(v) for k, v in rates.items()}

    def memory(self, name, launcher, frame, tag=""):
        target = self.linux_target_dir(name + tag)
        shutil.rmtree(target, ignore_errors=True)
        self.run_linux(launcher)
        log(f"{name}: peak memory (warm starts)")
        anon, hwm = [], []
        for _ in range(self.reps):
            _, p = run([self.benchtool, "memrun", "--", launcher], env=self.linux_env(), capture=True)
            m = json.loads(p.stdout)
            if m["status"] != 0:
                die(f"{launcher} ended with status {m['status']}")
            anon.append(m["anon_peak_kib"] * 1024)
            hwm.append(m["maxrss_kib"] * 1024)
        return Sample(anon), Sample(hwm)

    def empty_launchers(self):
        data = os.path.join(self.out, "empty.attached")
        zst = subprocess.run(["zstd", "-q", "-c"], input=b"\0\0", capture_output=True, check=True).stdout
        frame_len = len(zst)
        trailer = bytes(5) + (3 + frame_len + 5).to_bytes(8, "little") + bytes(3)
        with open(data, "wb") as f:
            f.write(b"KAY" + zst + trailer)
        sizes = {}
        for target in ("windows-x64", "linux-x64"):
            out = os.path.join(self.out, f"empty-{target}" + (".exe" if target == "windows-x64" else ""))
            run([self.satchel, "pack", "--attached-data", data, "--output", out, "--target", target,
                 "--quiet", "--shipped"])
            sizes[target] = os.path.getsize(out)
        # The same launcher with the default icon's pixels stored as PNG: how
        # much of the size is the icon.
        exe = os.path.join(self.out, "empty-windows-x64.exe")
        ico = os.path.join(self.out, "default-icon-png.ico")
        icon_bytes = png_icon_from_exe(exe, ico)
        if icon_bytes:
            out = os.path.join(self.out, "empty-windows-x64-png-icon.exe")
            run([self.satchel, "pack", "--attached-data", data, "--output", out, "--target", "windows-x64",
                 "--icon", ico, "--quiet", "--shipped"])
            sizes["windows-x64-png-icon"] = os.path.getsize(out)
            sizes["icon"] = icon_bytes
        return sizes

    # -- packing on every core, against the packer whose jobs zstd sized

    def cores_figures(self, trees):
        """Level 19 with today's packer, alternately with that of bc2eb59, whose
        compressor sized its jobs after the window (one job for a payload under
        64 MiB): times and frame sizes."""
        old = self.before_satchel
        if not old or not os.access(old, os.X_OK):
            die(f"the packer of bc2eb59 is missing ({old}): run bench/run.sh, which builds it")
        got = {}
        for name in ("single-61m", "python-stdlib"):
            log(f"cores: packing {name} at level 19, today's packer against bc2eb59's")
            outs = {}

            def pack_with(kind, satchel):
                out = os.path.join(self.out, f"cores-{name}-{kind}")
                outs[kind] = out
                return timed(run([satchel, "pack", trees[name], "--entry", "true", "--output", out,
                                  "--target", "linux-x64", "--level", "19", "--quiet"]))
            times = alternate(min(self.reps, 3), [("new", lambda: pack_with("new", self.satchel)),
                                                  ("before", lambda: pack_with("before", old))])
            sizes = {kind: self.frame(out)["frame_bytes"] for kind, out in outs.items()}
            got[name] = (times, sizes)
        return got

    def level_table(self, trees):
        """Size and time of one pack of each tree at each level of TABLE_LEVELS."""
        got = {}
        for name in ("python-stdlib", "single-61m", "wine-pe", "large"):
            for lv in TABLE_LEVELS:
                log(f"levels: packing {name} at level {lv}")
                out, t = self.pack(trees[name], name, "linux-x64", lv, tag=f"-level{lv}")
                got[(name, lv)] = (t, self.frame(out)["frame_bytes"])
                os.remove(out)
        return got

    # -- the launcher writer against the linker path

    def writer_figures(self, trees):
        """Packing times of the new packer (launchers written from the prebuilt
        images) and of the last one that compiled and linked every launcher,
        alternated in one run; and both empty launchers' sizes."""
        old = self.linker_satchel
        if not old or not os.access(old, os.X_OK):
            die(f"the linker path's packer is missing ({old}): run bench/run.sh, which builds it")
        sample = os.path.join(self.work, "trees", "sample-app")
        if not os.path.isdir(sample):
            os.makedirs(sample)
            for name in ("hello", "hello.exe"):
                shutil.copyfile(os.path.join(self.build, "examples", name), os.path.join(sample, name))
            os.chmod(os.path.join(sample, "hello"), 0o755)

        # The shipped build's configuration for both: the linker path's packer
        # has no other, and no --shipped.
        def shipped(satchel):
            return ["--shipped"] if satchel == self.satchel else []

        def pack_with(satchel, tree, entry, target, level, tag):
            out = os.path.join(self.out, f"writer-{tag}" + (".exe" if target == "windows-x64" else ""))
            return timed(run([satchel, "pack", tree, "--entry", entry, "--output", out, "--target", target,
                              "--level", str(level), "--quiet"] + shipped(satchel)))

        got = {}
        cases = [("sample-windows", sample, "hello.exe", "windows-x64", 3),
                 ("sample-linux", sample, "hello", "linux-x64", 3),
                 ("python-stdlib", trees["python-stdlib"], "true", "linux-x64", 19)]
        for key, tree, entry, target, level in cases:
            log(f"writer: packing {key} for {target} at level {level}, new packer against the linker path")
            got[key] = alternate(self.reps, [
                ("new", lambda: pack_with(self.satchel, tree, entry, target, level, key + "-new")),
                ("linker", lambda: pack_with(old, tree, entry, target, level, key + "-linker")),
            ], min_seconds=10 if level == 3 else 0)
        sizes = {}
        data = os.path.join(self.out, "empty.attached")
        zst = subprocess.run(["zstd", "-q", "-c"], input=b"\0\0", capture_output=True, check=True).stdout
        with open(data, "wb") as f:
            f.write(b"KAY" + zst + bytes(5) + (3 + len(zst) + 5).to_bytes(8, "little") + bytes(3))
        for kind, satchel in (("new", self.satchel), ("linker", old)):
            out = os.path.join(self.out, f"writer-empty-{kind}.exe")
            run([satchel, "pack", "--attached-data", data, "--output", out, "--target", "windows-x64", "--quiet"]
                + shipped(satchel))
            sizes[kind] = os.path.getsize(out)
        return got, sizes

    def stamp_figures(self, trees, level):
        """Warm starts of launchers packed with --reuse stamp: on Linux against
        the child started directly plus one lstat of each file; under Wine
        beside the ordinary warm start of the same tree.  Packed at level 3:
        a stamped start decodes nothing, so the level does not count."""
        out = {"linux": {}, "wine": {}}
        for name in ("wine-pe", "python-stdlib", "small-30k"):
            log(f"{name}: packing with --reuse stamp at level {level}")
            exe, _ = self.pack(trees[name], name, "linux-x64", level, tag="-stamp", extra=("--reuse", "stamp"))
            target = self.linux_target_dir(name + "-stamp")
            shutil.rmtree(target, ignore_errors=True)
            # The first start unpacks and stamps; the second may find files
            # written within the clock's step of the stamp and stamp again.
            self.run_linux(exe)
            self.run_linux(exe)
            stamp = os.path.join(target, ".satchel-stamp")
            aside = os.path.join(self.work, f"{name}.stamp-aside")
            os.rename(stamp, aside)  # out of the comparison; a rename keeps its time
            self.check_same_files(trees[name], target)
            os.rename(aside, stamp)
            listing = os.path.join(self.work, f"{name}-stamp.files")
            with open(listing, "w") as f:
                for dirpath, _, filenames in os.walk(target):
                    for fn in sorted(filenames):
                        if fn != ".satchel-stamp":
                            f.write(os.path.join(dirpath, fn) + "\n")
            log(f"{name}: stamp warm start, linux-x64")
            child = os.path.join(trees[name], "true")
            out["linux"][name] = alternate(self.fast_reps, min_seconds=20, steps=[
                ("launcher", lambda: self.run_linux(exe)),
                ("child", lambda: timed(run([child]))),
                ("stat", lambda: timed(run([self.benchtool, "statpass", listing]))),
            ])
            shutil.rmtree(target, ignore_errors=True)
        if "wine" in self.only:
            self.start_wineserver()
            try:
                for name in ("wine-pe", "python-stdlib", "small-30k"):
                    log(f"{name}: stamp and ordinary warm starts, windows-x64 under Wine")
                    stamp, _ = self.pack(trees[name], name, "windows-x64", level, tag="-stamp",
                                         extra=("--reuse", "stamp"))
                    crc, _ = self.pack(trees[name], name, "windows-x64", level, tag="-crc")
                    for exe in (stamp, crc, stamp):
                        self.run_wine(exe)
                    out["wine"][name] = alternate(self.reps, [("stamp", lambda: self.run_wine(stamp)),
                                                              ("crc", lambda: self.run_wine(crc))])
            finally:
                self.stop_wineserver()
        return out

    # -- the whole table

    def fixed_figures(self, trees):
        """Warm starts of one tree's launcher with fixed arguments and
        variables against the same launcher without them, alternately."""
        name, tree = "mem-1m", trees["mem-1m"]
        fixed = ["--arg", "{APP}/true", "--arg", "--flag with spaces", "--arg", "",
                 "--env", "SATCHEL_BENCH_HOME={APP}", "--env", "SATCHEL_BENCH_OPTS=-x {{y}}"]
        out = {}
        for tag, extra in (("plain", []), ("fixed", fixed)):
            exe = os.path.join(self.out, f"{name}-linux-x64-{tag}-args")
            run([self.satchel, "pack", tree, "--entry", "true", "--output", exe, "--target", "linux-x64",
                 "--level", "3", "--spec", self.spec(name), "--quiet"] + extra)
            out[tag] = exe
        target = self.linux_target_dir(name)
        shutil.rmtree(target, ignore_errors=True)
        self.run_linux(out["plain"])  # fills the target directory both use
        self.check_same_files(tree, target)
        log(f"{name}: warm start with fixed arguments and variables against without, linux-x64")
        # A start takes milliseconds and what is measured is far less: many
        # alternated pairs, so that the medians settle on a busy machine.
        got = alternate(self.fast_reps, min_seconds=20, max_reps=1000, steps=[
            ("fixed", lambda: self.run_linux(out["fixed"])),
            ("plain", lambda: self.run_linux(out["plain"])),
        ])
        shutil.rmtree(target, ignore_errors=True)
        return got

    def prune_figures(self, trees):
        """Warm starts of launchers of the user's own, which lock their target
        directory and read the record of its unpack, against the same
        launchers packed --no-prune --keep-versions all, alternately, into
        the same target directory, with each way of reuse."""
        out = {}
        for name in ("mem-1m", "python-stdlib"):
            tree = trees[name]
            for reuse in ("crc", "stamp"):
                exes = {}
                for tag, extra in (("record", []), ("plain", ["--no-prune", "--keep-versions", "all"])):
                    exe = os.path.join(self.out, f"{name}-linux-x64-{reuse}-{tag}")
                    run([self.satchel, "pack", tree, "--entry", "true", "--output", exe, "--target", "linux-x64",
                         "--level", "3", "--spec", self.spec(f"{name}-{reuse}-record"), "--quiet",
                         "--reuse", reuse] + extra)
                    exes[tag] = exe
                target = self.linux_target_dir(f"{name}-{reuse}-record")
                shutil.rmtree(target, ignore_errors=True)
                # The first start unpacks, then records; the next ones may
                # find files written within the clock's step of the stamp and
                # stamp again.
                for exe in (exes["record"], exes["record"], exes["plain"], exes["record"]):
                    self.run_linux(exe)
                kept = [n for n in (".satchel-record", ".satchel-lock", ".satchel-stamp")
                        if os.path.exists(os.path.join(target, n))]
                if ".satchel-record" not in kept or ".satchel-lock" not in kept:
                    die(f"{target} holds no record or no lock after a start of {exes['record']}")
                aside = os.path.join(self.work, "record-aside")
                shutil.rmtree(aside, ignore_errors=True)
                os.makedirs(aside)
                for n in kept:  # out of the comparison; a rename keeps their times
                    os.rename(os.path.join(target, n), os.path.join(aside, n))
                self.check_same_files(tree, target)
                for n in kept:
                    os.rename(os.path.join(aside, n), os.path.join(target, n))
                log(f"{name}: warm start with the record and the lock against without, --reuse {reuse}, linux-x64")
                out[(name, reuse)] = alternate(self.fast_reps, min_seconds=20, max_reps=1000, steps=[
                    ("record", lambda: self.run_linux(exes["record"])),
                    ("plain", lambda: self.run_linux(exes["plain"])),
                ])
                shutil.rmtree(target, ignore_errors=True)
        return out

    def row(self, figure, tree, ours, anchor, ratio, goal, holds):
        verdict = "reported" if holds is None else ("yes" if holds else "**no**")
        self.rows.append([figure, tree, ours, anchor, ratio, goal, verdict])

    def launcher(self, trees, name, target, level):
        """The launcher of a tree: packed now unless --only left packing out
        and an earlier run left one."""
        out = os.path.join(self.out, f"{name}-{target}" + (".exe" if target == "windows-x64" else ""))
        if "pack" in self.only or not os.path.exists(out):
            log(f"packing {name} for {target} at level {level}")
            out, _ = self.pack(trees[name], name, target, level)
        return out

    def main(self):
        t_start = time.perf_counter()
        only = self.only
        trees_maker = Trees(self.work)
        log("preparing trees")
        trees = trees_maker.all()
        stats = {name: tree_stats(path) for name, path in trees.items()}
        self.results["trees"] = stats
        for name, s in stats.items():
            log(f"  {name}: {s['files']} files, {fmt_bytes(s['bytes'])}, largest {fmt_bytes(s['largest'])}")

        level = self.args.level
        R = {}
        self.results["figures"] = R
        got = {"stats": stats}

        # Packing: the small tree repeatedly against tar | zstd; the big trees
        # are packed once per run and timed that once.
        launchers, tarballs = {}, {}
        if "pack" in only:
            log(f"packing python-stdlib at level {level}, {self.reps} times each, against tar | zstd")
            got["py_pack"] = alternate(self.reps, [
                ("satchel", lambda: self.pack(trees["python-stdlib"], "python-stdlib", "linux-x64", level)[1]),
                ("tar_zstd", lambda: self.tar_zst(trees["python-stdlib"], "python-stdlib", level)[1]),
            ])
            launchers["python-stdlib"] = os.path.join(self.out, "python-stdlib-linux-x64")
            tarballs["python-stdlib"] = os.path.join(self.out, "python-stdlib.tar.zst")
            got["pack_once"] = {}
            for name in ("wine-pe", "large"):
                log(f"packing {name} at level {level} (once) and tar | zstd of it")
                launchers[name], t_ours = self.pack(trees[name], name, "linux-x64", level)
                tarballs[name], t_tar = self.tar_zst(trees[name], name, level)
                got["pack_once"][name] = (t_ours, t_tar)
            R["pack"] = {"python-stdlib": {k: v.json() for k, v in got["py_pack"].items()},
                         "once": got["pack_once"]}
        elif only & {"linux", "drain"}:
            for name in ("python-stdlib", "wine-pe", "large"):
                launchers[name] = self.launcher(trees, name, "linux-x64", level)
                tarballs[name] = os.path.join(self.out, f"{name}.tar.zst")
                if not os.path.exists(tarballs[name]):
                    self.tar_zst(trees[name], name, level)
        frames = {name: self.frame(launchers[name]) for name in launchers}
        got["frames"], got["tarballs"] = frames, {k: os.path.getsize(v) for k, v in tarballs.items()}
        R["frames"], R["tarballs"] = frames, got["tarballs"]

        if "linux" in only:
            wc = {}
            for name in ("wine-pe", "python-stdlib", "large"):
                both = {"ahead": self.ahead_launcher(launchers[name], name, "linux-x64"), "shipped": launchers[name]}
                wc[name] = self.warm_cold_linux(name, trees[name], both, frames[name], tarballs[name])
            got["linux"] = wc
            R["linux"] = {name: {"warm": {k: v.json() for k, v in w.items()},
                                 "cold": {k: v.json() for k, v in c.items()}} for name, (w, c) in wc.items()}

        if "drain" in only:
            drain = {}
            for name in ("wine-pe", "large"):
                log(f"{name}: drain through stream_read against a bare decode loop")
                # In one process and cheap, so twice the repetitions.
                _, p = run([self.benchtool, "drain", frames[name]["path"], str(self.fast_reps)], capture=True)
                d = json.loads(p.stdout)
                n = d["content_bytes"]
                drain[name] = (n, Sample(n / t for t in d["reader_s"]), Sample(n / t for t in d["bare_s"]))
            got["drain"] = drain
            R["drain"] = {k: {"content": n, "reader": a.json(), "bare": b.json()}
                          for k, (n, a, b) in drain.items()}

        if "crc" in only:
            got["crc"] = self.crc_figures()
            R["crc32"] = {k: v.json() for k, v in got["crc"].items()}

        if "wine" in only:
            wine = {}
            self.start_wineserver()
            try:
                for name in ("wine-pe", "python-stdlib"):
                    exe = self.launcher(trees, name, "windows-x64", level)
                    both = {"ahead": self.ahead_launcher(exe, name, "windows-x64"), "shipped": exe}
                    wine[name] = self.warm_cold_wine(name, trees[name], both)
            finally:
                self.stop_wineserver()
            got["wine"] = wine
            R["wine"] = {k: {"warm": {kind: v.json() for kind, v in w.items()},
                             "cold": {kind: v.json() for kind, v in c.items()}} for k, (w, c) in wine.items()}

        if "memory" in only:
            mem = {}
            for name, lv in (("mem-1m", level), ("mem-1g", self.args.mem_level)):
                exe = self.launcher(trees, name, "linux-x64", lv)
                fr = self.frame(exe)
                for kind, tag, launcher in (("ahead", "-ahead", self.ahead_launcher(exe, name, "linux-x64")),
                                            ("shipped", "", exe)):
                    anon, hwm = self.memory(name, launcher, fr, tag)
                    mem[(name, kind)] = (fr, anon, hwm)
                    shutil.rmtree(self.linux_target_dir(name + tag), ignore_errors=True)
            got["memory"] = mem
            R["memory"] = {f"{k}/{kind}": {"frame": f, "anon": a.json(), "maxrss": h.json()}
                           for (k, kind), (f, a, h) in mem.items()}

        if "writer" in only:
            got["writer"], got["writer_sizes"] = self.writer_figures(trees)
            R["writer"] = {k: {kind: v.json() for kind, v in s.items()} for k, s in got["writer"].items()}
            R["writer_sizes"] = got["writer_sizes"]

        if "fixed" in only:
            got["fixed"] = self.fixed_figures(trees)
            R["fixed"] = {k: v.json() for k, v in got["fixed"].items()}

        if "stamp" in only:
            trees["small-30k"] = trees_maker.small_files()
            stats["small-30k"] = tree_stats(trees["small-30k"])
            got["stamp"] = self.stamp_figures(trees, 3)
            R["stamp"] = {where: {k: {kind: v.json() for kind, v in s.items()} for k, s in rows.items()}
                          for where, rows in got["stamp"].items()}

        if "prune" in only:
            got["prune"] = self.prune_figures(trees)
            R["prune"] = {f"{name}/{reuse}": {k: v.json() for k, v in s.items()}
                          for (name, reuse), s in got["prune"].items()}

        if "cores" in only:
            got["cores"] = self.cores_figures(trees)
            R["cores"] = {k: {"times": {kind: v.json() for kind, v in t.items()}, "frames": f}
                          for k, (t, f) in got["cores"].items()}

        if "levels" in only:
            got["levels"] = self.level_table(trees)
            R["levels"] = {f"{name}/{lv}": {"seconds": t[0], "cpu": t[1], "frame_bytes": b}
                           for (name, lv), (t, b) in got["levels"].items()}

        if "size" in only:
            got["sizes"] = self.empty_launchers()
            R["empty_launcher_bytes"] = got["sizes"]

        self.results["seconds"] = time.perf_counter() - t_start
        self.table(got)

    def table(self, got):
        stats = got["stats"]
        frames, tarballs = got["frames"], got["tarballs"]
        lv = self.args.level

        def tree_label(name):
            s = stats[name]
            return f"{name} ({s['files']} files, {fmt_bytes(s['bytes'])})"

        # Each start twice: the user's own build, decoding ahead (goals of
        # its own), and the shipped build on one thread (the goals it had).
        builds = (("ahead", "decoding ahead (user build)", 0.85), ("shipped", "--shipped, one thread", 0.95))
        wc = got.get("linux", {})
        for name, (warm, cold) in wc.items():
            anchor = warm["zstd_t"].median + warm["crc"].median
            for kind, label, goal in builds:
                ratio = warm[kind].median / anchor
                cpu = warm[kind].cpu.median / (warm["zstd_t"].cpu.median + warm["crc"].cpu.median)
                vs = "" if kind == "shipped" else f"; {warm[kind].median / warm['shipped'].median:.3f} × --shipped"
                self.row(f"warm start, linux-x64, {label}", tree_label(name), fmt_s(warm[kind]),
                         f"zstd -t {fmt_s(warm['zstd_t'])} + CRC pass {fmt_s(warm['crc'])} = {anchor:.3f} s",
                         f"{ratio:.3f} (CPU {cpu:.2f}){vs}", f"≤ {goal:.2f}", ratio <= goal)
        for name, (warm, cold) in wc.items():
            for kind, label, _ in builds:
                ratio = cold[kind].median / cold["tar"].median
                cpu = cold[kind].cpu.median / cold["tar"].cpu.median
                vs = "" if kind == "shipped" else f"; {cold[kind].median / cold['shipped'].median:.3f} × --shipped"
                self.row(f"cold start, linux-x64, {label}", tree_label(name), fmt_s(cold[kind]),
                         f"tar -I zstd -xf {fmt_s(cold['tar'])}", f"{ratio:.3f} (CPU {cpu:.2f}){vs}", "≤ 0.95",
                         ratio <= 0.95)
        for name, (n, reader, bare) in got.get("drain", {}).items():
            ratio = reader.median / bare.median
            self.row("drain: stream_read into the copy buffer", f"{name} frame ({fmt_bytes(n)} out)",
                     fmt_rate(reader), f"bare ZSTD_decompressStream {fmt_rate(bare)}", f"{ratio:.3f}",
                     "≥ 0.95", ratio >= 0.95)
        crc = got.get("crc", {})
        for size, label in ((256 * MiB, "256 MiB buffer"), (4096, "4 KiB buffer")):
            ours, zl, byte = (crc.get(f"{k}/{size}") for k in ("braided", "zlib", "bytewise"))
            if not (ours and zl and byte):
                continue
            ratio = ours.median / zl.median
            self.row("CRC-32, five lanes", label, fmt_rate(ours),
                     f"zlib crc32 {fmt_rate(zl)}; byte loop {fmt_rate(byte)} "
                     f"(five lanes: {ours.median / byte.median:.1f} ×)", f"{ratio:.3f}", "≥ 1.00", ratio >= 1.0)
        if "py_pack" in got:
            py_pack = got["py_pack"]
            fb, tb = frames["python-stdlib"]["frame_bytes"], tarballs["python-stdlib"]
            t_ratio = py_pack["satchel"].median / py_pack["tar_zstd"].median
            c_ratio = py_pack["satchel"].cpu.median / py_pack["tar_zstd"].cpu.median
            self.row(f"packing time, level {lv}", tree_label("python-stdlib"), fmt_s(py_pack["satchel"]),
                     f"tar -cf - \\| zstd -{lv} --long=27 -T0 {fmt_s(py_pack['tar_zstd'])}",
                     f"{t_ratio:.3f} (CPU {c_ratio:.2f})",
                     "≤ 1.00", t_ratio <= 1.0)
            self.row(f"compressed size, level {lv}", tree_label("python-stdlib"), fmt_bytes(fb),
                     f"tar.zst {fmt_bytes(tb)}", f"{fb / tb:.3f}", "≤ 1.01", fb / tb <= 1.01)
            for name, ((t_ours, c_ours), (t_tar, c_tar)) in got["pack_once"].items():
                ratio = t_ours / t_tar
                # One run each, so reported; the goal is judged on the
                # repeated figure above.
                self.row(f"packing time, level {lv}, one run", tree_label(name), f"{t_ours:.1f} s",
                         f"tar -cf - \\| zstd -{lv} --long=27 -T0 {t_tar:.1f} s",
                         f"{ratio:.3f} (CPU {c_ours / c_tar:.2f})", "reported", None)
                fb, tb = frames[name]["frame_bytes"], tarballs[name]
                self.row(f"compressed size, level {lv}", tree_label(name), fmt_bytes(fb),
                         f"tar.zst {fmt_bytes(tb)}", f"{fb / tb:.3f}", "≤ 1.01", fb / tb <= 1.01)
        for name, (warm, cold) in got.get("wine", {}).items():
            for start, ours, i in (("warm", warm, 0), ("cold", cold, 1)):
                for kind, label, _ in builds:
                    native = wc[name][i][kind] if name in wc else None
                    vs = "" if kind == "shipped" else f"; {ours[kind].median / ours['shipped'].median:.3f} × --shipped"
                    self.row(f"{start} start, windows-x64 under Wine, {label}", tree_label(name), fmt_s(ours[kind]),
                             f"linux-x64 {fmt_s(native)}" if native else "(linux-x64 not measured)",
                             (f"{ours[kind].median / native.median:.2f}" if native else "—") + vs, "reported", None)
        st = got.get("stamp", {})
        for name, s in st.get("linux", {}).items():
            anchor = s["child"].median + s["stat"].median
            ratio = s["launcher"].median / anchor
            self.row("warm start with --reuse stamp, linux-x64", tree_label(name), fmt_ms(s["launcher"]),
                     f"the child alone {fmt_ms(s['child'])} + lstat of each file {fmt_ms(s['stat'])} = "
                     f"{anchor * 1000:.2f} ms",
                     f"{ratio:.3f}", "≤ 1.05", ratio <= 1.05)
        for name, s in st.get("wine", {}).items():
            self.row("warm start with --reuse stamp, windows-x64 under Wine", tree_label(name), fmt_s(s["stamp"]),
                     f"the same tree with --reuse crc {fmt_s(s['crc'])}", f"{s['stamp'].median / s['crc'].median:.2f}",
                     "reported", None)
        for (name, kind), (fr, anon, hwm) in got.get("memory", {}).items():
            window = fr["window_bytes"]
            label = {"mem-1m": "payload 1 MiB", "mem-1g": "payload 1 GiB"}[name]
            build = dict((k, b) for k, b, _ in builds)[kind]
            self.row(f"peak private memory, linux-x64, {build}", label,
                     f"{fmt_bytes(anon.median)} ±{anon.spread * 100:.0f}% (all resident: {fmt_bytes(hwm.median)})",
                     f"window {fmt_bytes(window)}",
                     f"window {'+' if anon.median >= window else '−'} {fmt_bytes(abs(anon.median - window))}",
                     "≤ window + 2 MiB", anon.median <= window + 2 * MiB)
        if "sizes" in got:
            sizes = got["sizes"]
            self.row("launcher size, empty record sequence", "windows-x64",
                     f"{sizes['windows-x64'] / 1024:.1f} KiB", f"(linux-x64: {sizes['linux-x64'] / 1024:.1f} KiB)",
                     "—", "≤ 192 KiB", sizes["windows-x64"] <= 192 * 1024)
            if "windows-x64-png-icon" in sizes:
                self.row("launcher size, empty record sequence, the default icon's pixels as PNG",
                         "windows-x64", f"{sizes['windows-x64-png-icon'] / 1024:.1f} KiB",
                         f"(that icon file: {sizes['icon'] / 1024:.1f} KiB)", "—", "≤ 192 KiB",
                         sizes["windows-x64-png-icon"] <= 192 * 1024)

        if "writer" in got:
            labels = {"sample-windows": ("sample application (examples/hello), windows-x64", 3, 0.3),
                      "sample-linux": ("sample application (examples/hello), linux-x64", 3, 0.3),
                      "python-stdlib": (tree_label("python-stdlib") + ", linux-x64", 19, 1.0)}
            for key, s in got["writer"].items():
                label, level, goal = labels[key]
                ratio = s["new"].median / s["linker"].median
                cpu = s["new"].cpu.median / s["linker"].cpu.median
                self.row(f"packing time, level {level}, launcher written from the image", label, fmt_s(s["new"]),
                         f"the linker path (876ca19) {fmt_s(s['linker'])}", f"{ratio:.3f} (CPU {cpu:.2f})",
                         f"≤ {goal:.2f}", ratio <= goal)
            ws = got["writer_sizes"]
            self.row("launcher size, empty record sequence, written from the image", "windows-x64",
                     f"{ws['new'] / 1024:.1f} KiB", f"the linker path (876ca19) {ws['linker'] / 1024:.1f} KiB",
                     f"{ws['new'] / ws['linker']:.3f}", "≤ 184.5 KiB, ≤ the linker path's",
                     ws["new"] <= 184.5 * 1024 and ws["new"] <= ws["linker"])

        if "fixed" in got:
            f = got["fixed"]
            ratio = f["fixed"].median / f["plain"].median
            cpu = f["fixed"].cpu.median / f["plain"].cpu.median
            self.row("warm start, linux-x64, 3 fixed arguments and 2 variables", tree_label("mem-1m"),
                     fmt_s(f["fixed"]), f"the same launcher without them {fmt_s(f['plain'])}",
                     f"{ratio:.3f} (CPU {cpu:.2f})", "≤ 1.02", ratio <= 1.02)

        for (name, reuse), p in got.get("prune", {}).items():
            ratio = p["record"].median / p["plain"].median
            cpu = p["record"].cpu.median / p["plain"].cpu.median
            self.row(f"warm start with the record and the lock, --reuse {reuse}, linux-x64", tree_label(name),
                     fmt_ms(p["record"]), f"the same launcher --no-prune --keep-versions all {fmt_ms(p['plain'])}",
                     f"{ratio:.3f} (CPU {cpu:.2f})", "≤ 1.02", ratio <= 1.02)

        for name, (times, sizes) in got.get("cores", {}).items():
            ratio = times["new"].median / times["before"].median
            cpu = times["new"].cpu.median / times["before"].cpu.median
            self.row("packing time, level 19, all cores", tree_label(name), fmt_s(times["new"]),
                     f"bc2eb59 (jobs sized by zstd) {fmt_s(times['before'])}", f"{ratio:.3f} (CPU {cpu:.2f})",
                     "≤ 0.25", ratio <= 0.25)
            size_ratio = sizes["new"] / sizes["before"]
            self.row("compressed size, level 19", tree_label(name), fmt_bytes(sizes["new"]),
                     f"bc2eb59 {fmt_bytes(sizes['before'])}", f"{size_ratio:.4f}", "≤ 1.01", size_ratio <= 1.01)

        m = self.results["machine"]
        head = (f"{m['date']}; {m['cpu']}, {m['nproc']} cores (nproc), {m['memory']}; Linux {m['kernel']}; "
                f"{m['gcc']}; {m['zstd']}; zlib {m['zlib']}; {m['wine']}; load average at start {m['load']}")
        lines = [head, "",
                 f"Medians of {self.reps} runs ({self.fast_reps} for drains, {self.fast_reps} or more, "
                 f"at least 20 s of them, for linux-x64 starts), "
                 f"± the largest deviation of one run from its median; CPU: the ratio of CPU times. "
                 f"Whole run: {self.results['seconds'] / 60:.1f} min.", "",
                 "| figure | tree | satchel | anchor, same run | ratio | goal | holds |",
                 "| --- | --- | --- | --- | --- | --- | --- |"]
        for r in self.rows:
            lines.append("| " + " | ".join(r) + " |")
        if "levels" in got:
            names = sorted({name for name, _ in got["levels"]}, key=lambda n: list(stats).index(n))
            lines += ["", "Each tree packed once at each level, all cores (seconds, frame size, ratio to the contents):",
                      "", "| level | " + " | ".join(tree_label(n) for n in names) + " |",
                      "| --- |" + " --- |" * len(names)]
            for lv in TABLE_LEVELS:
                cells = []
                for n in names:
                    (t, _), b = got["levels"][(n, lv)]
                    cells.append(f"{t:.1f} s, {fmt_bytes(b)} ({b / stats[n]['bytes']:.3f})")
                lines.append(f"| {lv} | " + " | ".join(cells) + " |")
        text = "\n".join(lines) + "\n"
        with open(os.path.join(self.work, "table.md"), "w") as f:
            f.write(text)
        self.results["rows"] = self.rows
        with open(os.path.join(self.work, "results.json"), "w") as f:
            json.dump(self.results, f, indent=1)
        print(text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, help="the build directory (bin/satchel, bench/benchtool)")
    ap.add_argument("--work", required=True, help="scratch directory for trees, launchers and caches")
    ap.add_argument("--reps", type=int, default=5, help="runs of each measurement (at least 5)")
    ap.add_argument("--level", type=int, default=19, help="compression level of the packed trees")
    ap.add_argument("--mem-level", type=int, default=3,
                    help="compression level of the 1 GiB payload (the memory figure does not depend on it)")
    ap.add_argument("--only", default="",
                    help="comma-separated groups to measure (default all): " + ",".join(GROUPS))
    ap.add_argument("--no-wine", action="store_true", help="leave out the windows-x64 figures")
    ap.add_argument("--linker-satchel", default="",
                    help="the packer of the last commit that linked launchers (the writer rows' anchor)")
    ap.add_argument("--before-satchel", default="",
                    help="the packer of bc2eb59, whose jobs zstd sized after the window (the cores rows' anchor)")
    args = ap.parse_args()
    if args.reps < 1:
        die("--reps must be at least 1")
    Bench(args).main()


if __name__ == "__main__":
    main()
