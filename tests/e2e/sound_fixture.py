"""A sound server of the run's own: PulseAudio on a socket in the run's folder, with a
silent output and a microphone that hears a sentence spoken by espeak-ng over and over.
The shell reaches it through PULSE_SERVER, so the desktop's own sound is never touched."""
import os
import shutil
import struct
import subprocess
import wave

from harness import wait_for

TOOLS = ("pulseaudio", "pactl", "paplay", "espeak-ng", "gst-launch-1.0")
SENTENCE = "This is a short audio message, recorded for the test of the composer."


def missing_tools():
    return [t for t in TOOLS if not shutil.which(t)]


def _repeat_wav(source, target, seconds):
    """The spoken sentence again and again (with a pause between), as one file."""
    with wave.open(source) as w:
        params, frames = w.getparams(), w.readframes(w.getnframes())
    pause = b"\0" * (params.sampwidth * params.nchannels * params.framerate // 2)
    one = frames + pause
    count = max(1, int(seconds * params.framerate * params.sampwidth * params.nchannels / len(one)) + 1)
    with wave.open(target, "wb") as w:
        w.setparams(params)
        w.writeframes(one * count)


class SoundServer:
    def __init__(self, procs, root, log, seconds=600):
        self.dir = os.path.join(root, "pulse")
        os.makedirs(self.dir)
        socket = os.path.join(self.dir, "native")
        self.server = f"unix:{socket}"
        self.env = dict(os.environ, HOME=self.dir, PULSE_RUNTIME_PATH=self.dir, PULSE_SERVER=self.server)
        procs.start(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                     "--log-target=stderr", "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1",
                     "-L", "module-null-sink sink_name=speakers",
                     "-L", "module-null-sink sink_name=voice",
                     # A monitor is no capture device to the web view; a source made from it is.
                     "-L", "module-remap-source master=voice.monitor source_name=microphone "
                           "source_properties=device.description=Microphone"],
                    env=self.env, stdout=log, stderr=log)
        if not wait_for(lambda: self.pactl("info").returncode == 0, 15):
            raise RuntimeError("the sound server did not come up")
        self.pactl("set-default-source", "microphone")
        self.pactl("set-default-sink", "speakers")
        said, long = os.path.join(self.dir, "said.wav"), os.path.join(self.dir, "voice.wav")
        subprocess.run(["espeak-ng", "-w", said, SENTENCE], check=True, capture_output=True, timeout=30)
        _repeat_wav(said, long, seconds)
        procs.start(["paplay", "--device=voice", long], env=self.env, stdout=log, stderr=log)

    def pactl(self, *args):
        return subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=10)


def decoded_audio(path, root):
    """(seconds, RMS level of 16-bit samples) of an audio file, as GStreamer decodes it."""
    wav = os.path.join(root, os.path.basename(path) + ".wav")
    subprocess.run(["gst-launch-1.0", "-q", "filesrc", f"location={path}", "!", "decodebin", "!", "audioconvert",
                    "!", "audioresample", "!", "audio/x-raw,format=S16LE,channels=1,rate=48000", "!", "wavenc",
                    "!", "filesink", f"location={wav}"], capture_output=True, timeout=60)
    if not os.path.exists(wav) or os.path.getsize(wav) <= 44:
        return 0.0, 0
    with open(wav, "rb") as f:
        data = f.read()
    # The header's lengths may be unfinished; the samples follow the "data" tag.
    at = data.find(b"data")
    samples = data[at + 8:] if at >= 0 else data[44:]
    count = len(samples) // 2
    values = struct.unpack(f"<{count}h", samples[:count * 2])
    rms = int((sum(v * v for v in values) / count) ** 0.5) if count else 0
    return count / 48000, rms
