"""Checks of control request members and query parameters; each failure
raises BadControl (answered 400)."""

import base64
import binascii
import math

from .state import BadControl


def b64(v):
    if not isinstance(v, str):
        raise BadControl("base64 value must be a string")
    try:
        return base64.b64decode(v, validate=True)
    except (ValueError, binascii.Error):
        raise BadControl("invalid base64") from None


def opt_str(req, name):
    v = req.get(name)
    if v is not None and not isinstance(v, str):
        raise BadControl("%s must be a string" % name)
    return v


def opt_int(req, name):
    v = req.get(name)
    if v is not None and (isinstance(v, bool) or not isinstance(v, int)):
        raise BadControl("%s must be an integer" % name)
    return v


def opt_num(req, name):
    v = req.get(name)
    if v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))):
        raise BadControl("%s must be a number" % name)
    return v


def int_param(params, name, default):
    try:
        return int(params.get(name, default))
    except ValueError:
        raise BadControl("%s must be an integer" % name) from None


def float_param(params, name, default):
    try:
        v = float(params.get(name, default))
    except ValueError:
        raise BadControl("%s must be a number" % name) from None
    if math.isnan(v):
        raise BadControl("%s must be a number" % name)
    return v
