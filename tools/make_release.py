#!/usr/bin/env python3
"""Makes a release that installed copies of Corvella can update to.

  make_release.py pubkey KEY.pub
      prints the value of -DCORVELLA_UPDATER_PUBKEY for the key's public half.

  make_release.py release --app-dir DIR --version X.Y.Z --secret-key KEY \\
                          --url URL --out DIR [--notes TEXT] [--platform linux-x86_64]
      packs DIR (the application folder: the program `corvella` and what lies beside
      it) as a gzip-compressed tar, signs it with minisign (which asks for the key's
      password, if it has one) and writes the update feed `<platform>.json` into --out
      beside the archive. URL is where the archive will be served (https, or http to
      this machine only). The signature's trusted comment names the version: the app
      installs an archive only for the version its signature names.

Keys come from `minisign -G -p KEY.pub -s KEY`; the secret key never belongs in the
repository or in a build.
"""

import argparse
import base64
import datetime
import json
import os
import platform
import re
import shutil
import stat
import subprocess
import sys
import tarfile

VERSION = re.compile(r"^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$")
PROGRAM = "corvella"


class Refused(Exception):
    pass


def machine():
    m = platform.machine()
    return {"amd64": "x86_64", "arm64": "aarch64"}.get(m, "armv7" if m.startswith("armv7") else m)


def check_url(url):
    if url.startswith("https://"):
        return
    if re.match(r"^http://(127\.0\.0\.1|localhost|\[::1\])(:\d+)?/", url):
        return
    raise Refused(f"the archive's address {url!r} must use https (plain http only to this machine)")


def check_links(app_dir):
    """What the updater refuses to unpack is refused here, before anything is signed."""
    top = os.path.realpath(app_dir)
    for folder, dirs, files in os.walk(app_dir):
        for name in dirs + files:
            path = os.path.join(folder, name)
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode):
                target = os.readlink(path)
                inside = os.path.realpath(path).startswith(top + os.sep)
                if os.path.isabs(target) or not inside:
                    raise Refused(f"{path} links to {target!r}, outside the application folder")
            elif not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
                raise Refused(f"{path} is neither a file, a folder nor a link")


def pack(app_dir, archive):
    def member(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info
    with tarfile.open(archive, "w:gz", format=tarfile.PAX_FORMAT) as tar:
        for name in sorted(os.listdir(app_dir)):
            tar.add(os.path.join(app_dir, name), arcname="./" + name, filter=member)


def sign(secret_key, archive, version):
    signature = archive + ".minisig"
    stamp = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
    comment = f"timestamp:{stamp}\tfile:{os.path.basename(archive)}\tversion:{version}"
    if shutil.which("minisign") is None:
        raise Refused("minisign is not installed (Debian package minisign)")
    done = subprocess.run(["minisign", "-S", "-s", secret_key, "-m", archive, "-x", signature,
                           "-t", comment])
    if done.returncode != 0:
        raise Refused("minisign could not sign the archive")
    with open(signature, "rb") as f:
        return base64.b64encode(f.read()).decode()


def release(args):
    if not VERSION.match(args.version):
        raise Refused(f"{args.version!r} is not a version like 1.4.0")
    if not os.path.isfile(os.path.join(args.app_dir, PROGRAM)):
        raise Refused(f"{args.app_dir} holds no program {PROGRAM!r}")
    check_url(args.url)
    check_links(args.app_dir)
    platform_key = args.platform or f"linux-{machine()}"
    os.makedirs(args.out, exist_ok=True)
    archive = os.path.join(args.out, f"corvella-{args.version}-{platform_key}.tar.gz")
    pack(args.app_dir, archive)
    signature = sign(args.secret_key, archive, args.version)
    feed_path = os.path.join(args.out, f"{platform_key}.json")
    feed = {
        "version": args.version,
        "notes": args.notes,
        "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
        "platforms": {platform_key: {"url": args.url, "signature": signature}},
    }
    with open(feed_path + ".tmp", "w") as f:
        json.dump(feed, f, indent=2)
        f.write("\n")
    os.replace(feed_path + ".tmp", feed_path)
    print(f"archive {archive}\nfeed {feed_path}")


def pubkey(args):
    with open(args.key, "rb") as f:
        document = f.read()
    if not document.startswith(b"untrusted comment:"):
        raise Refused(f"{args.key} is not a minisign public key")
    print(base64.b64encode(document).decode())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("pubkey")
    p.add_argument("key")
    p.set_defaults(run=pubkey)
    r = sub.add_parser("release")
    r.add_argument("--app-dir", required=True)
    r.add_argument("--version", required=True)
    r.add_argument("--secret-key", required=True)
    r.add_argument("--url", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--notes", default="")
    r.add_argument("--platform")
    r.set_defaults(run=release)
    args = parser.parse_args()
    try:
        args.run(args)
    except (Refused, OSError) as e:
        print(f"make_release: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
