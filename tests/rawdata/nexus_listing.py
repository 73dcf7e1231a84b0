"""Lists a NeXus file as h5py reads it, one line per object or attribute:
G path             a group
A path@name=value  an attribute
D path dtype=values  a dataset (values as a list, strings decoded)
"""
import sys

import h5py
import numpy


def text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8")
    if isinstance(value, numpy.ndarray):
        return "[" + ",".join(text(v) for v in value.tolist()) + "]"
    if isinstance(value, (numpy.generic,)):
        return text(value.item())
    if isinstance(value, float):
        return repr(value)
    return str(value)


def walk(path, obj):
    if isinstance(obj, h5py.Group):
        print("G " + (path or "/"))
    for name in sorted(obj.attrs):
        print("A %s@%s=%s" % (path or "/", name, text(obj.attrs[name])))
    if isinstance(obj, h5py.Dataset):
        kind = obj.dtype.kind + str(obj.dtype.itemsize)
        if obj.dtype.kind == "S":
            kind = "str"
        print("D %s %s=%s" % (path, kind, text(obj[()])))
        return
    for name in sorted(obj):
        walk(path + "/" + name, obj[name])


with h5py.File(sys.argv[1], "r") as f:
    walk("", f)
