// libfreeipmi's ACPI table search, run when an in-band interface is looked
// for, does not release what it allocates. The leak checker of sanitizer
// builds is told so; nothing else is exempt. Unused in other builds.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:ipmi_locate_acpi_spmi_get_device_info\n";
}
