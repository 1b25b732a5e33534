// The functions of the Python module _kelvorine_jobs: the job API.
#pragma once

#include <Python.h>

namespace kelvorine {

extern PyMethodDef JOBS_METHODS[];

}  // namespace kelvorine
