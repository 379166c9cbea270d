// Marks the functions that form the library's ABI; everything else is hidden.
#ifndef ORVA_SERVICES_EXPORT_H_
#define ORVA_SERVICES_EXPORT_H_

#define ORVA_EXPORT __attribute__((visibility("default")))

#endif  // ORVA_SERVICES_EXPORT_H_
