#!/usr/bin/env python3
"""Host side of the VM test: makes the guest's initramfs, boots the guest
under QEMU and plays the device's part of the scenario (unplug and replug
over QMP), then checks the console log and the WAV files the emulated USB
audio device recorded.

  vmhost.py vmlinux --kernel BZIMAGE --out FILE
  vmhost.py initramfs --out FILE --kver VERSION --init FILE --busybox FILE
                      --file GUEST_PATH=HOST_PATH ... [--tree DIR ...]
  vmhost.py boot --kernel FILE --initrd FILE --out DIR [--qemu PROGRAM]
                 [--timeout SECONDS]
  vmhost.py check DIR

The boot command's other options (--usb, --shift, --smp, --cpu, --nice,
--append) exist to try other machines when something goes wrong; the test
uses their defaults.

Python 3 standard library only.
"""

import argparse
import array
import json
import lzma
import math
import os
import queue
import re
import socket
import stat
import subprocess
import sys
import threading
import time
import wave
import zlib

# The scenario's signal: the tap's media slots carry this sine.
RATE = 48000
SINE_HZ = 1000.0
SINE_PEAK = 16384.0

# ---------------------------------------------------------------------------
# initramfs


class Cpio:
    """Writes a newc cpio archive, the format the kernel unpacks."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b"", rdev=(0, 0)):
        name_b = name.encode() + b"\0"
        fields = [self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_b), 0]
        self.ino += 1
        head = b"070701" + b"".join(b"%08X" % v for v in fields)
        self.f.write(head + name_b)
        self.f.write(b"\0" * ((4 - (len(head) + len(name_b)) % 4) % 4))
        self.f.write(data)
        self.f.write(b"\0" * ((4 - len(data) % 4) % 4))

    def mkdir(self, path):
        path = path.strip("/")
        if not path or path in self.dirs:
            return
        self.mkdir(os.path.dirname(path))
        self.dirs.add(path)
        self._entry(path, stat.S_IFDIR | 0o755)

    def file(self, path, data, mode=0o644):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFREG | mode, data)

    def chardev(self, path, major, minor):
        path = path.strip("/")
        self.mkdir(os.path.dirname(path))
        self._entry(path, stat.S_IFCHR | 0o600, rdev=(major, minor))

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.f.close()


def module_paths(kver, names):
    """The .ko files to load, in order, for the named modules and their
    dependencies, as modprobe lists them."""
    modprobe = "modprobe"
    for d in ("/sbin", "/usr/sbin"):
        if os.path.exists(os.path.join(d, "modprobe")):
            modprobe = os.path.join(d, "modprobe")
    paths = []
    for name in names:
        out = subprocess.run([modprobe, "-S", kver, "--show-depends", name], check=True,
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            words = line.split()
            if len(words) >= 2 and words[0] == "insmod" and words[1] not in paths:
                paths.append(words[1])
    return paths


def module_data(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".xz"):
        return path[:-3], lzma.decompress(data)
    if path.endswith(".zst"):
        return path[:-4], subprocess.run(["zstd", "-dc", path], check=True,
                                         capture_output=True).stdout
    if path.endswith(".gz"):
        import gzip
        return path[:-3], gzip.decompress(data)
    return path, data


def shared_libraries(binary):
    """Absolute paths of the shared objects the dynamic loader would map."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    libs = []
    for line in out.splitlines():
        m = re.search(r"=>\s*(/\S+)", line) or re.match(r"\s*(/\S+)\s*\(", line)
        if m:
            libs.append(m.group(1))
    return libs


def sine_clip():
    """One period of the tap's 1 kHz sine at 48 kHz (48 samples, raw s16le
    mono): looped, the same samples as tapsim's sine source, rounded to
    nearest even like it, without computing a sine per sample in the guest."""
    period = int(RATE / SINE_HZ)
    samples = array.array("h", (int(round(SINE_PEAK * math.sin(2 * math.pi * k / period)))
                                for k in range(period)))
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


def cmd_initramfs(args):
    cpio = Cpio(args.out)
    cpio.chardev("/dev/console", 5, 1)
    cpio.chardev("/dev/null", 1, 3)
    for d in ("/proc", "/sys", "/tmp", "/bin", "/sbin", "/usr/bin", "/usr/sbin", "/etc/vm"):
        cpio.mkdir(d)
    with open(args.init, "rb") as f:
        cpio.file("/init", f.read(), 0o755)
    with open(args.busybox, "rb") as f:
        cpio.file("/bin/busybox", f.read(), 0o755)

    modules = []
    for path in module_paths(args.kver, [args.hcd, "snd-usb-audio"]):
        guest_path, data = module_data(path)
        cpio.file(guest_path, data)
        modules.append(guest_path)
    cpio.file("/etc/vm/modules", ("\n".join(modules) + "\n").encode())
    cpio.file("/etc/vm/sine1k.raw", sine_clip())

    libs = []
    for entry in args.file:
        guest_path, host_path = entry.split("=", 1)
        with open(host_path, "rb") as f:
            cpio.file(guest_path, f.read(), 0o755)
        for lib in shared_libraries(host_path):
            if lib not in libs:
                libs.append(lib)
    for lib in libs:
        with open(os.path.realpath(lib), "rb") as f:
            cpio.file(lib, f.read(), 0o755)
    for tree in args.tree:
        if os.path.isfile(tree):
            with open(tree, "rb") as f:
                cpio.file(tree, f.read())
        for dirpath, _, files in os.walk(tree):
            for name in files:
                path = os.path.join(dirpath, name)
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        cpio.file(path, f.read())
    cpio.close()
    print("initramfs: %d modules, %d libraries, %.1f MB" %
          (len(modules), len(libs), os.path.getsize(args.out) / 1e6))
    return 0


def cmd_vmlinux(args):
    """Unpacks the kernel image inside a bzImage. QEMU boots the ELF image
    directly (PVH entry), which spares the guest decompressing it: under
    emulation that takes longer than the rest of the kernel's boot."""
    with open(args.kernel, "rb") as f:
        data = f.read()

    def unxz(blob):
        return lzma.LZMADecompressor(format=lzma.FORMAT_XZ).decompress(blob)

    def gunzip(blob):
        return zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(blob)

    def unzstd(blob):
        return subprocess.run(["zstd", "-dc"], input=blob, capture_output=True).stdout

    for magic, unpack in ((b"\xfd7zXZ\x00", unxz), (b"\x1f\x8b\x08", gunzip),
                          (b"\x28\xb5\x2f\xfd", unzstd)):
        off = data.find(magic)
        while off >= 0:
            try:
                image = unpack(data[off:])
            except (lzma.LZMAError, zlib.error, OSError):
                image = b""
            if image[:4] == b"\x7fELF":
                with open(args.out, "wb") as f:
                    f.write(image)
                return 0
            off = data.find(magic, off + 1)
    print("vmlinux: no kernel image found inside %s" % args.kernel)
    return 1


# ---------------------------------------------------------------------------
# boot: the guest and the device's part of the scenario

PLUGS = 3              # audiodevs: one for the boot plug, one per replug
DEVICE_ID = "usbsnd"
USB_CONTROLLERS = {"xhci": "qemu-xhci", "uhci": "piix3-usb-uhci"}
# The USB audio device is a full-speed device. On QEMU's emulated xHCI its
# isochronous stream stalls now and then for about a second of guest time
# (the guest's DAC stops consuming, the recording loses the audio), which
# the daemon's rate controller answers, as it should, with a pitch change
# of up to 0.5 %; on the emulated UHCI the stream is steady.
USB_CONTROLLER = "uhci"
USB_HCD_MODULE = "uhci-hcd"
# The guest runs on a virtual clock driven by its instruction count alone:
# 250 million instructions per second of guest time, and idle time skipped
# (the clock jumps to the next timer). Emulated in real time, the guest falls
# behind on a busy host and its audio breaks up; on the virtual clock its
# audio, USB controller and timers keep exact time with each other however
# fast or slowly the host runs it (here about as fast as real time).
ICOUNT_SHIFT = 2


class Qmp:
    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise RuntimeError("QMP socket %s did not open" % path)
                time.sleep(0.05)
        self.buf = b""
        self.events = []
        self.sock.settimeout(10)
        self._read()  # greeting
        self.command("qmp_capabilities")

    def _read(self):
        while b"\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise RuntimeError("QMP connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        msg = {"execute": name}
        if arguments:
            msg["arguments"] = arguments
        self.sock.sendall(json.dumps(msg).encode() + b"\n")
        while True:
            reply = self._read()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise RuntimeError("QMP %s: %s" % (name, reply["error"].get("desc")))
            elif "return" in reply:
                return reply["return"]

    def wait_event(self, name, seconds):
        end = time.monotonic() + seconds
        while True:
            for i, ev in enumerate(self.events):
                if ev["event"] == name:
                    return self.events.pop(i)
            left = end - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                reply = self._read()
            except socket.timeout:
                return None
            finally:
                self.sock.settimeout(10)
            if "event" in reply:
                self.events.append(reply)


def cmd_boot(args):
    os.makedirs(args.out, exist_ok=True)
    for name in os.listdir(args.out):
        if name.endswith(".wav") or name.endswith(".log") or name == "qmp.sock":
            os.unlink(os.path.join(args.out, name))
    qmp_path = os.path.join(args.out, "qmp.sock")
    cmd = [args.qemu, "-machine", "q35", "-accel", "tcg", "-cpu", args.cpu, "-smp", str(args.smp),
           "-m", "512", "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "console=ttyS0 panic=-1 tsc=reliable mitigations=off " + args.append,
           "-chardev", "stdio,id=con,signal=off", "-serial", "chardev:con",
           "-qmp", "unix:%s,server=on,wait=off" % qmp_path,
           "-device", USB_CONTROLLERS[args.usb] + ",id=usbhc"]
    for i in range(PLUGS):
        cmd += ["-audiodev", "wav,id=plug%d,path=%s,out.frequency=48000,out.channels=2"
                % (i, os.path.join(args.out, "plug%d.wav" % i))]
    cmd += ["-device", "usb-audio,id=%s,audiodev=plug0,bus=usbhc.0" % DEVICE_ID]
    if args.shift >= 0:
        cmd += ["-icount", "shift=%d,sleep=off" % args.shift]

    host_log = open(os.path.join(args.out, "host.log"), "w")
    t0 = time.monotonic()

    def note(text):
        host_log.write("%8.3f %s\n" % (time.monotonic() - t0, text))
        host_log.flush()

    note("qemu: " + " ".join(cmd))
    qemu_err = open(os.path.join(args.out, "qemu.log"), "w")
    def raise_priority():
        # The guest's audio runs against the host's clock: under emulation
        # its one virtual CPU needs most of a host core, on time.
        if args.nice:
            try:
                os.nice(args.nice)
            except OSError:
                pass

    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=qemu_err,
                            preexec_fn=raise_priority)
    lines = queue.Queue()

    def reader():
        with open(os.path.join(args.out, "console.log"), "w") as console, \
                open(os.path.join(args.out, "console-host-times.log"), "w") as timed:
            for raw in proc.stdout:
                line = raw.decode("utf-8", "replace").rstrip("\r\n").replace("\r", "")
                console.write(line + "\n")
                console.flush()
                timed.write("%8.3f %s\n" % (time.monotonic() - t0, line))
                timed.flush()
                lines.put(line)
        lines.put(None)

    threading.Thread(target=reader, daemon=True).start()
    deadline = t0 + args.timeout
    result = 0
    try:
        qmp = Qmp(qmp_path, t0 + 30)
        plug = 0
        ended = False
        while True:
            if time.monotonic() > deadline:
                note("timeout: the guest did not finish within %d s" % args.timeout)
                print("vm: the guest did not finish within %d s" % args.timeout)
                result = 1
                break
            try:
                line = lines.get(timeout=0.5)
            except queue.Empty:
                continue
            if line is None:
                note("console closed, qemu exit code %s" % proc.wait())
                break
            m = re.match(r"^@@ (\S+) (D\d) (unplug|replug)$", line)
            if m and m.group(3) == "unplug":
                qmp.command("device_del", id=DEVICE_ID)
                ev = qmp.wait_event("DEVICE_DELETED", 5)
                note("guest %s: %s unplug -> device_del %s (%s)" % (
                    m.group(1), m.group(2), DEVICE_ID, "deleted" if ev else "no event"))
            elif m and plug + 1 >= PLUGS:
                note("guest %s: %s replug, but no audiodev is left" % (m.group(1), m.group(2)))
            elif m:
                plug += 1
                qmp.command("device_add", driver="usb-audio", id=DEVICE_ID,
                            audiodev="plug%d" % plug, bus="usbhc.0")
                note("guest %s: %s replug -> device_add %s audiodev=plug%d" % (
                    m.group(1), m.group(2), DEVICE_ID, plug))
            if re.match(r"^@@ \S+ END$", line) and not ended:
                ended = True
                note("guest END")
                # The guest powers off; give QEMU a moment to finish the WAV files.
                deadline = min(deadline, time.monotonic() + 30)
    except Exception as e:  # noqa: BLE001 - any failure of the harness ends the run
        note("harness error: %s" % e)
        print("vm: harness error: %s" % e)
        result = 1
    finally:
        if proc.poll() is None:
            try:
                proc.terminate()
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        note("qemu exited with %s after %.1f s" % (proc.returncode, time.monotonic() - t0))
    return result


# ---------------------------------------------------------------------------
# check: the console log and the recordings

FREQ_TOL = 0.001          # relative, 0.1 %
LEVEL_TOL = 0.02          # relative, of the expected peak
SILENCE_ABS = 8           # |sample| at or below counts as silent
SILENCE_RUN = 96          # samples (2 ms): a shorter quiet stretch is a zero crossing
EDGE = 240                # samples skipped at both ends of a segment (5 ms)
MIN_SEGMENT_S = 3.0
DURATION_TOL_S = 0.15     # recording length against the play's guest time
DAC_BUFFER_S = 960 * 8 / RATE   # the daemon's default ALSA buffer
RESIDUAL_MAX = 128        # largest |x[n-1] + x[n+1] - 2 cos(w) x[n]| in a clean sine
VOLUME_DEFAULT = 240      # the emulated device's volume after a plug
VOLUME_MAX = 256
WAITING_AT_ONCE_S = 1.0
BACK_STREAMING_S = 2.5

CTL_CHANNEL_MAP = "Playback Channel Map"
CTL_SWITCH = "Audio Output Volume Control Playback Switch"
CTL_VOLUME = "Audio Output Volume Control Playback Volume"
# name -> (type, values, suffix) as the daemon lists the emulated device
MIXER_EXPECTED = {
    CTL_CHANNEL_MAP: (1, 2, ""),
    CTL_SWITCH: (0, 1, " -> unmute"),
    CTL_VOLUME: (1, 2, " -> max"),
}


class Report:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, ok, detail):
        print("%s %s: %s" % ("PASS" if ok else "FAIL", name, detail))
        if ok:
            self.passed += 1
        else:
            self.failed += 1
        return ok


class Line:
    def __init__(self, t, tag, text, piped):
        self.t = t          # guest monotonic seconds
        self.tag = tag
        self.text = text
        self.piped = piped  # a line of a program's output, not a marker


def parse_console(path):
    out = []
    with open(path, errors="replace") as f:
        for raw in f:
            m = re.match(r"^@@ (\d+\.\d+) (\S+)(?: (.*))?$", raw.rstrip("\n"))
            if not m:
                continue
            text = m.group(3) or ""
            piped = text == "|" or text.startswith("| ")
            if piped:
                text = text[2:]
            out.append(Line(float(m.group(1)), m.group(2), text, piped))
    return out


def ctl_blocks(lines):
    """{title: {control name: [values]}} for each "CTL <title>" marker."""
    blocks = {}
    current = None
    for ln in lines:
        if ln.tag == "CTL" and not ln.text.startswith("card"):
            current = blocks.setdefault(ln.text, {})
        elif ln.tag == "CTL" and current is not None:
            m = re.match(r'card\d+ numid=\d+ "(.*)" type=\S+ access=\S* values=(\S*)$', ln.text)
            if m:
                current[m.group(1)] = [int(v) for v in m.group(2).split(",") if v]
    return blocks


def check_ctl(rep, blocks, title, volume, switch):
    block = blocks.get(title)
    if block is None:
        return rep.check("mixer read-back (%s)" % title, False, "no control listing in the guest")
    vol = block.get(CTL_VOLUME)
    sw = block.get(CTL_SWITCH)
    ok = vol == [volume, volume] and (switch is None or sw == [switch])
    return rep.check("mixer read-back (%s)" % title, ok,
                     "volume %s switch %s (expected volume %d,%d%s)"
                     % (vol, sw, volume, volume, "" if switch is None else " switch %d" % switch))


def check_run(rep, lines, run, fixed_card, first_volume):
    """The checks of one daemon run; `first_volume` is the volume the device
    holds at the run's first open (a new plug: its default)."""
    own = [ln for ln in lines if ln.tag == run and ln.piped]
    daemon = [ln for ln in own if not ln.text.startswith("alsatrace:")]
    markers = [ln for ln in lines if ln.tag == run and not ln.piped]
    started = [ln for ln in markers if ln.text.startswith("start: ")]
    if not own:
        return rep.check("%s ran" % run, False, "no output of run %s on the console" % run)
    cmdline = started[0].text[len("start: "):] if started else "?"
    want_cmd = "sonoduct -C 0" if fixed_card else "sonoduct"
    rep.check("%s command line" % run, cmdline.strip() == want_cmd,
              "ran `%s` (expected `%s`)" % (cmdline.strip(), want_cmd))

    banners = [ln for ln in daemon if ln.text.startswith("sonoduct(ASRC):")]
    rep.check("%s one process" % run, len(banners) == 1,
              "%d start-up banner(s): the process %s" %
              (len(banners), "was not restarted" if len(banners) == 1 else "started %d times" % len(banners)))

    opens = [i for i, ln in enumerate(daemon) if ln.text.startswith("USB DAC open")]
    open_texts = [daemon[i].text for i in opens]
    rep.check("%s open lines" % run,
              len(opens) == 2 and all(t == "USB DAC open card0/dev0 fmt=S16_LE" for t in open_texts),
              "%s (expected twice \"USB DAC open card0/dev0 fmt=S16_LE\": at start and after the replug)"
              % (open_texts or "no open line"))
    if opens:
        before = [ln.text for ln in daemon[:opens[0]] if ln.text.startswith("waiting for USB DAC")]
        rep.check("%s first open without waiting" % run, not before,
                  "card 0 was %s at the first attempt%s" %
                  ("opened" if not before else "not opened",
                   "" if not before else " (%s)" % before[0]))

    # The mixer listing after every open.
    for n, i in enumerate(opens):
        listing = daemon[i + 1:i + 5]
        texts = [ln.text for ln in listing]
        problems = []
        if not texts or texts[0] != "mixer: card0 has 3 control(s):":
            problems.append("header %r" % (texts[0] if texts else None))
        seen = {}
        for t in texts[1:]:
            m = re.match(r'^  \[(\d+)\] t=(-?\d+) nv=(\d+) v0=(-?\d+) "(.*)"(.*)$', t)
            if not m:
                problems.append("line %r" % t)
                continue
            seen[m.group(5)] = (int(m.group(2)), int(m.group(3)), m.group(6), int(m.group(4)))
        for name, (typ, nv, suffix) in MIXER_EXPECTED.items():
            got = seen.get(name)
            if got is None:
                problems.append("no line for %r" % name)
            elif got[:3] != (typ, nv, suffix):
                problems.append("%r listed as t=%d nv=%d suffix %r (expected t=%d nv=%d suffix %r)"
                                % (name, got[0], got[1], got[2], typ, nv, suffix))
        want_v0 = first_volume if n == 0 else VOLUME_DEFAULT
        vol = seen.get(CTL_VOLUME)
        if vol is not None and vol[3] != want_v0:
            problems.append("volume v0=%d (expected %d: %s)" % (
                vol[3], want_v0, "a new plug starts at the device default" if want_v0 == VOLUME_DEFAULT
                else "set to the maximum before on this plug"))
        rep.check("%s mixer listing after open %d" % (run, n + 1), not problems,
                  "; ".join(problems) if problems else
                  "3 controls: channel map left alone, switch -> unmute, volume -> max (v0=%d)" % want_v0)

    # The unplug.
    disc = [i for i, ln in enumerate(own) if ln.text == "USB DAC disconnected, will reconnect"]
    if not rep.check("%s disconnect" % run, len(disc) == 1,
                     "%d disconnect line(s) (expected 1)" % len(disc)):
        return
    d = disc[0]
    last_open = max([i for i, ln in enumerate(own) if ln.text.startswith("USB DAC open") and i < d],
                    default=-1)
    trace = [ln.text for ln in own[last_open + 1:d] if ln.text.startswith("alsatrace:")]
    failures = [t[len("alsatrace: writei failed: "):] for t in trace
                if t.startswith("alsatrace: writei failed")]
    # The kernel reports the unplug on the next write, with EBADFD first
    # when the unplug catches a write in progress: a failure that is not a
    # disconnect, after which the daemon stops and prepares the PCM (a
    # processed block) or ignores it (a silent block) and writes again.
    earlier = failures[:-1]
    ok = bool(failures) and "No such device" in failures[-1] and \
        not any("No such device" in f for f in earlier)
    rep.check("%s disconnect from the kernel's error" % run, ok,
              "failed writes before the disconnect line: %s (expected the last, and only it, "
              "to report \"No such device\")%s" %
              (failures or "none",
               "; %d earlier failure(s) that are not a disconnect, then stop+prepare %d time(s)"
               % (len(earlier), sum(1 for t in trace if t.startswith("alsatrace: drop")))
               if earlier else ""))

    after = [ln for ln in own[d + 1:] if not ln.text.startswith("alsatrace:")]
    want_wait = "waiting for USB DAC (card 0)..." if fixed_card else "waiting for USB DAC..."
    if after:
        gap = after[0].t - own[d].t
        rep.check("%s waiting line at once" % run,
                  after[0].text == want_wait and gap < WAITING_AT_ONCE_S,
                  "%r %.3f s after the disconnect line (expected %r within %.1f s)"
                  % (after[0].text, gap, want_wait, WAITING_AT_ONCE_S))
    else:
        rep.check("%s waiting line at once" % run, False, "nothing after the disconnect line")

    # Card back in the guest (the watcher), then streaming again.
    watch = [ln for ln in lines if ln.tag == "W" and ln.t >= own[d].t - 1.0]
    gone = next((w for w in watch if w.text == "cards=none"), None)
    back = next((w for w in watch if gone and w.t > gone.t and "0" in w.text.split("=")[1].split(",")),
                None)
    reopen = next((i for i, ln in enumerate(own) if i > d and ln.text.startswith("USB DAC open")), None)
    primed = next((ln for i, ln in enumerate(own)
                   if reopen is not None and i > reopen and ln.text.startswith("ASRC primed")), None)
    if back is None or primed is None:
        rep.check("%s streaming again after the replug" % run, False,
                  "card back: %s; primed after the reopen: %s" %
                  ("at %.3f" % back.t if back else "never seen",
                   "at %.3f" % primed.t if primed else "never"))
    else:
        delay = primed.t - back.t
        rep.check("%s streaming again after the replug" % run, 0 <= delay <= BACK_STREAMING_S,
                  "card 0 back at %.3f, %r at %.3f: %.3f s (limit %.1f s)" %
                  (back.t, primed.text, primed.t, delay, BACK_STREAMING_S))

    xruns = [t.text for t in own if t.text.startswith("alsatrace: writei failed: -32")]
    rep.check("%s no DAC underrun" % run, not xruns, "%d underrun(s) reported by alsa-lib" % len(xruns))

    # The stop.
    sigterm = next((ln for ln in markers if ln.text.startswith("alive pid=")), None)
    exit_line = next((ln for ln in markers if ln.text.startswith("exit=")), None)
    last = daemon[-1].text if daemon else None
    rep.check("%s stop" % run,
              sigterm is not None and last == "sonoduct: stopped" and exit_line is not None
              and exit_line.text == "exit=0",
              "SIGTERM %s; last line %r; %s (expected \"sonoduct: stopped\" and exit 0)" %
              ("sent" if sigterm else "not sent (the process was gone)", last,
               exit_line.text if exit_line else "no exit status"))


def sine_segments(x):
    """(start, end) index pairs of the stretches between silent runs."""
    segs = []
    n = len(x)
    i = 0
    seg_start = None
    while i < n:
        if abs(x[i]) <= SILENCE_ABS:
            j = i
            while j < n and abs(x[j]) <= SILENCE_ABS:
                j += 1
            if j - i >= SILENCE_RUN:
                if seg_start is not None:
                    segs.append((seg_start, i))
                    seg_start = None
            elif seg_start is None:
                seg_start = i
            i = j
        else:
            if seg_start is None:
                seg_start = i
            i += 1
    if seg_start is not None:
        segs.append((seg_start, n))
    return segs


def analyse_segment(x):
    """Frequency (upward zero crossings, interpolated), peak amplitude
    (sqrt 2 x RMS) and the largest deviation from the sine recursion."""
    ups = []
    for i in range(1, len(x)):
        a, b = x[i - 1], x[i]
        if a < 0 <= b:
            ups.append(i - 1 + (-a) / (b - a))
    if len(ups) < 3:
        return None
    freq = (len(ups) - 1) * RATE / (ups[-1] - ups[0])
    rms = math.sqrt(sum(v * v for v in x) / len(x))
    c = 2.0 * math.cos(2.0 * math.pi * freq / RATE)
    worst, where = 0.0, 0
    for i in range(1, len(x) - 1):
        r = abs(x[i - 1] + x[i + 1] - c * x[i])
        if r > worst:
            worst, where = r, i
    return freq, rms * math.sqrt(2.0), worst, where


def stream_windows(lines, run):
    """(what, start, end) of the two plays of a run in guest time: from the
    primed line to the unplug, and from the primed line after the reopen to
    the SIGTERM."""
    own = [ln for ln in lines if ln.tag == run and ln.piped]
    markers = [ln for ln in lines if ln.tag == run and not ln.piped]
    primed = [ln.t for ln in own if ln.text.startswith("ASRC primed")]
    reopen = [ln.t for ln in own if ln.text.startswith("USB DAC open")]
    # The play ends when the host unplugs the device, at once on the guest's
    # marker (the kernel notices up to a root hub poll, 250 ms, later).
    unplug = next((ln.t for ln in markers if ln.text == "unplug"), None)
    stop = next((ln.t for ln in markers if ln.text.startswith("alive pid=")), None)
    first = primed[0] if primed else None
    second = next((t for t in primed if len(reopen) > 1 and t > reopen[1]), None)
    return [("%s until the unplug" % run, first, unplug), ("%s after the replug" % run, second, stop)]


def check_wav(rep, path, windows):
    """`windows`: the plays this recording must hold, in order, as
    stream_windows gives them."""
    expect_segments = len(windows)
    name = os.path.basename(path)
    if not os.path.exists(path):
        return rep.check("%s recorded" % name, False, "no such file")
    try:
        with wave.open(path) as w:
            fmt = (w.getnchannels(), w.getsampwidth(), w.getframerate())
            data = w.readframes(w.getnframes())
    except (wave.Error, EOFError) as e:
        return rep.check("%s recorded" % name, False, "not a readable WAV file: %s" % e)
    if not rep.check("%s format" % name, fmt == (2, 2, RATE),
                     "%d channel(s), %d-bit, %d Hz (expected 2, 16-bit, %d Hz)" %
                     (fmt[0], fmt[1] * 8, fmt[2], RATE)):
        return False
    samples = array.array("h")
    samples.frombytes(data[:len(data) // 4 * 4])
    if sys.byteorder != "little":
        samples.byteswap()
    ok_all = True
    for ch, label in ((0, "L"), (1, "R")):
        x = samples[ch::2]
        segs = sine_segments(x)
        desc = ", ".join("%.2f-%.2f s" % (a / RATE, b / RATE) for a, b in segs)
        ok_all &= rep.check("%s %s audio stretches" % (name, label), len(segs) == expect_segments,
                            "%d stretch(es) of sound between silences (%s; expected %d)"
                            % (len(segs), desc or "none", expect_segments))
        for k, (a, b) in enumerate(segs):
            what = "%s %s stretch %d (%.2f-%.2f s)" % (name, label, k + 1, a / RATE, b / RATE)
            length = (b - a) / RATE
            if k < len(windows):
                play, t0, t1 = windows[k]
                if t0 is None or t1 is None:
                    ok_all &= rep.check(what + " duration", False,
                                        "no guest times for the play (%s)" % play)
                else:
                    # Audio lost on the way (a stalled stream) makes the
                    # recording shorter than the play. The play ends with
                    # the DAC's buffer still full: that much never sounds.
                    want = t1 - t0 - DAC_BUFFER_S
                    ok_all &= rep.check(what + " duration", abs(length - want) <= DURATION_TOL_S,
                                        "%.2f s of sound for %.2f s of play less the DAC's buffer "
                                        "(%s), limit +-%.2f s"
                                        % (length, want, play, DURATION_TOL_S))
            if length < MIN_SEGMENT_S:
                ok_all &= rep.check(what, False, "%.2f s of sound (expected at least %.1f s)"
                                    % (length, MIN_SEGMENT_S))
                continue
            res = analyse_segment(x[a + EDGE:b - EDGE])
            if res is None:
                ok_all &= rep.check(what, False, "no sine found")
                continue
            freq, peak, worst, where = res
            problems = []
            if abs(freq / SINE_HZ - 1) > FREQ_TOL:
                problems.append("frequency %.3f Hz outside 1000 Hz +-0.1 %%" % freq)
            if abs(peak / SINE_PEAK - 1) > LEVEL_TOL:
                problems.append("peak level %.0f, expected %.0f +-%.0f %%" %
                                (peak, SINE_PEAK, LEVEL_TOL * 100))
            if worst > RESIDUAL_MAX:
                problems.append("discontinuity at %.4f s (deviation %.0f, limit %d)" %
                                ((a + EDGE + where) / RATE, worst, RESIDUAL_MAX))
            ok_all &= rep.check(what, not problems, "; ".join(problems) if problems else
                                "%.3f Hz (%+.0f ppm), peak %.0f (%.2f dBFS), largest deviation %.1f"
                                % (freq, (freq / SINE_HZ - 1) * 1e6, peak,
                                   20 * math.log10(peak / 32768), worst))
    return ok_all


def check_probe(rep, lines):
    probe = [ln.text for ln in lines if ln.tag == "P" and ln.piped]
    rows = {}
    for t in probe:
        m = re.match(r"^  ch(\d+)\s+peak=(\d+)\s.*?rms=\S+\s*(.*)$", t)
        if m:
            rows[int(m.group(1))] = (int(m.group(2)), m.group(3).strip())
    active = sorted(c for c, (_, mark) in rows.items() if mark == "<== ACTIVE")
    rep.check("levelprobe", len(rows) == 8 and active == [1, 2],
              "%d channel line(s), active: %s (expected 8 lines, ch1 and ch2 active)%s" %
              (len(rows), ", ".join("ch%d" % c for c in active) or "none",
               "" if rows else "; output: %s" % (probe[-3:] or "none")))


def cmd_check(args):
    rep = Report()
    lines = parse_console(os.path.join(args.dir, "console.log"))
    rep.check("guest finished", any(ln.tag == "END" for ln in lines) and
              not any(ln.tag == "FAIL" for ln in lines),
              "; ".join("FAIL " + ln.text for ln in lines if ln.tag == "FAIL") or
              ("END marker seen" if any(ln.tag == "END" for ln in lines) else "no END marker"))
    for ln in lines:
        if ln.tag == "WAIT":
            print("note: guest %s" % ln.text)

    cards = [ln.text for ln in lines if ln.tag == "CARDS" and ln.piped]
    rep.check("cards file", any(re.match(r"^\s*0 \[.*\]: USB-Audio - QEMU USB Audio$", c) for c in cards),
              "%r (expected card 0 as \"USB-Audio - QEMU USB Audio\")" % (cards[0] if cards else None))

    blocks = ctl_blocks(lines)
    check_ctl(rep, blocks, "before the daemon", VOLUME_DEFAULT, None)
    check_run(rep, lines, "D1", fixed_card=False, first_volume=VOLUME_DEFAULT)
    check_ctl(rep, blocks, "D1 after open", VOLUME_MAX, 1)
    check_ctl(rep, blocks, "D1 after replug", VOLUME_MAX, 1)
    check_probe(rep, lines)
    check_run(rep, lines, "D2", fixed_card=True, first_volume=VOLUME_MAX)
    check_ctl(rep, blocks, "D2 after open", VOLUME_MAX, 1)
    check_ctl(rep, blocks, "D2 after replug", VOLUME_MAX, 1)

    # plug0: D1 until the unplug; plug1: D1 after the replug, then D2 until
    # its unplug; plug2: D2 after the replug.
    d1 = stream_windows(lines, "D1")
    d2 = stream_windows(lines, "D2")
    for name, windows in (("plug0.wav", d1[:1]), ("plug1.wav", d1[1:] + d2[:1]),
                          ("plug2.wav", d2[1:])):
        check_wav(rep, os.path.join(args.dir, name), windows)

    print("vm: %d passed, %d failed" % (rep.passed, rep.failed))
    return 0 if rep.failed == 0 else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    sub = ap.add_subparsers(dest="command", required=True)
    p = sub.add_parser("vmlinux")
    p.add_argument("--kernel", required=True)
    p.add_argument("--out", required=True)
    p = sub.add_parser("initramfs")
    p.add_argument("--out", required=True)
    p.add_argument("--kver", required=True)
    p.add_argument("--init", required=True)
    p.add_argument("--busybox", required=True)
    p.add_argument("--file", action="append", default=[])
    p.add_argument("--tree", action="append", default=[])
    p.add_argument("--hcd", default=USB_HCD_MODULE)
    p = sub.add_parser("boot")
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--kernel", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--timeout", type=int, default=300)
    p.add_argument("--nice", type=int, default=-10)
    p.add_argument("--cpu", default="max")
    p.add_argument("--smp", type=int, default=1)
    p.add_argument("--shift", type=int, default=ICOUNT_SHIFT,
                   help="instruction counting: 2^SHIFT ns per instruction; -1 for none")
    p.add_argument("--append", default="loglevel=4")
    p.add_argument("--usb", default=USB_CONTROLLER, choices=sorted(USB_CONTROLLERS))
    p = sub.add_parser("check")
    p.add_argument("dir")
    args = ap.parse_args()
    return {"vmlinux": cmd_vmlinux, "initramfs": cmd_initramfs, "boot": cmd_boot,
            "check": cmd_check}[args.command](args)


if __name__ == "__main__":
    sys.exit(main())
