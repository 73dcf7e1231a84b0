/*
 * Owns one HDF5 identifier and closes it with the close function passed alongside it, either when
 * the owner is destroyed or when another handle is moved into it. Ownership can move but cannot be
 * copied. A moved-from handle holds -1, which ok() and the destructor treat as nothing to close.
 * The static helpers build a fixed-length UTF-8 string type and use it to write one scalar string
 * attribute.
 */
#pragma once

#include <hdf5.h>

#include <string>

// One HDF5 object, closed with its own close function.
class Hdf5Handle {
public:
    Hdf5Handle(hid_t id, herr_t (*close)(hid_t)) : id(id), closer(close) {}
    ~Hdf5Handle()
    {
        if (id >= 0)
            closer(id);
    }
    Hdf5Handle(Hdf5Handle&& other) noexcept : id(other.id), closer(other.closer) { other.id = -1; }
    Hdf5Handle(const Hdf5Handle&) = delete;
    Hdf5Handle& operator=(const Hdf5Handle&) = delete;
    Hdf5Handle& operator=(Hdf5Handle&& other) noexcept
    {
        if (this != &other) {
            if (id >= 0)
                closer(id);
            id = other.id;
            closer = other.closer;
            other.id = -1;
        }
        return *this;
    }
    operator hid_t() const { return id; }
    bool ok() const { return id >= 0; }

    // A UTF-8 string type as long as value.
    static Hdf5Handle stringType(const std::string& value)
    {
        Hdf5Handle type(H5Tcopy(H5T_C_S1), H5Tclose);
        // An empty value still gets a one-byte type, and c_str() then supplies only its
        // terminating zero for that byte.
        H5Tset_size(type, value.empty() ? 1 : value.size());
        H5Tset_strpad(type, H5T_STR_NULLPAD);
        H5Tset_cset(type, H5T_CSET_UTF8);
        return type;
    }
    static bool stringAttribute(hid_t object, const char* name, const std::string& value)
    {
        Hdf5Handle type = stringType(value);
        Hdf5Handle space(H5Screate(H5S_SCALAR), H5Sclose);
        Hdf5Handle attr(H5Acreate2(object, name, type, space, H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        return attr.ok() && H5Awrite(attr, type, value.c_str()) >= 0;
    }

private:
    hid_t id;
    herr_t (*closer)(hid_t);
};
