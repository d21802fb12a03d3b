"""Publishing what the agent downloads: archive files, and the packages and
releases that point at them (or at a source URL of their own)."""

import os
import secrets
import urllib.parse

from .params import b64, opt_str
from .settings import MAX_CATALOGUE
from .state import BadControl


def content(req, name):
    """The (name, bytes, path) of a file given in a control request by "path"
    (served from disk), "content_b64" or "text"; a random .zip name when name
    is empty."""
    if not isinstance(name, str) or not name:
        name = "f-" + secrets.token_hex(6) + ".zip"
    if "path" in req:
        if not isinstance(req["path"], str):
            raise BadControl("path must be a string")
        return name, None, os.path.abspath(req["path"])
    if "content_b64" in req:
        return name, b64(req["content_b64"]), None
    if isinstance(req.get("text"), str):
        return name, req["text"].encode("utf-8"), None
    raise BadControl("give file, content_b64, text or path")


def _file_for(svc, req):
    # A stored file named by "file", a new one, or None for a bare source URL.
    if "file" in req:
        rec = svc.get_file(req["file"]) if isinstance(req["file"], str) else None
        if rec is None:
            raise BadControl("unknown file %r" % (req["file"],))
        return {"name": rec["name"], "sha512": rec["sha512"], "size": rec["size"]}
    if "source" in req and not any(k in req for k in ("path", "content_b64", "text")):
        return None
    return svc.add_file(*content(req, req.get("file_name")))


def add_package(svc, req):
    """Publishes a package (POST /_dev/packages); returns its record with the
    source URL the agent will be given."""
    for k in ("id", "key"):
        if not isinstance(req.get(k), str):
            raise BadControl("%s must be a string" % k)
    platform = opt_str(req, "platform") or "windows"
    f = _file_for(svc, req)
    source = opt_str(req, "source")
    if f is None and not source:
        raise BadControl("give file, content_b64, text, path or source")
    rec = {"platform": platform, "id": req["id"], "key": req["key"],
           "name": opt_str(req, "name"), "file": f["name"] if f else None,
           "sha512": opt_str(req, "sha512") or (f["sha512"] if f else ""),
           "size": f["size"] if f else None, "source": source}
    with svc.lock:
        if len(svc.packages) >= MAX_CATALOGUE:
            raise BadControl("too many packages")
        svc.packages[(platform, req["id"], req["key"])] = rec
    return dict(rec, source=source or svc.service_url() + "files/" +
                urllib.parse.quote(rec["file"] or ""))


def add_release(svc, req):
    """Publishes a release of the agent (POST /_dev/releases); returns its record
    with the source URL the agent will be given."""
    version = req.get("version")
    if not isinstance(version, str):
        raise BadControl("version must be a string")
    tag = opt_str(req, "tag") or "stable"
    platform = opt_str(req, "platform") or "windows"
    f = _file_for(svc, req)
    source = opt_str(req, "source")
    if f is None and not source:
        raise BadControl("give file, content_b64, text, path or source")
    sha = req["sha512"] if "sha512" in req else (f["sha512"] if f else "")
    rec = {"platform": platform, "tag": tag, "version": version,
           "file": f["name"] if f else None, "sha512": sha,
           "size": f["size"] if f else None, "source": source}
    with svc.lock:
        if len(svc.releases) >= MAX_CATALOGUE:
            raise BadControl("too many releases")
        svc.releases[(platform, tag, version)] = rec
    return dict(rec, source=source or svc.service_url() + "files/" +
                urllib.parse.quote(rec["file"] or ""))
