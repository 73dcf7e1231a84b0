#pragma once

#include "rawdata/Hdf5Handle.h"
#include "rawdata/QuietHdf5.h"

#include <hdf5.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

// A new HDF5 file at out, or none: fill writes it and names its own failure in cause.
class Hdf5NewFile {
public:
    static bool write(const std::string& out, std::string& cause, const std::function<bool(hid_t file)>& fill)
    {
        QuietHdf5 quiet;
        // Written beside the target and renamed into place, so a failure leaves no half file.
        const std::string partial = out + ".partial";
        bool ok = false;
        {
            Hdf5Handle file(H5Fcreate(partial.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT), H5Fclose);
            if (!file.ok()) {
                cause = out + ": HDF5 cannot create the file";
                return false;
            }
            ok = fill(file);
        }
        std::error_code error;
        if (ok) {
            std::filesystem::rename(partial, out, error);
            if (error)
                cause = out + ": " + error.message();
            ok = !error;
        }
        if (!ok)
            std::filesystem::remove(partial, error);
        return ok;
    }
};
