// The tool hands its IpmiCommandRecord to the IPMI command library, which
// reads it as its own KrIpmiRecord: the two must agree on every field's
// offset and width, not only on the size. Checked when this file compiles.
#include <cstddef>

#include "krvekkcs.h"
#include "transfer/transfer.h"

#define VEK_SAME_FIELD(tool_field, library_field)                                           \
    static_assert(                                                                          \
        offsetof(IpmiCommandRecord, tool_field) == offsetof(KrIpmiRecord, library_field) && \
            sizeof(IpmiCommandRecord::tool_field) == sizeof(KrIpmiRecord::library_field),   \
        #tool_field " lies where the library reads " #library_field)

VEK_SAME_FIELD(reserved_head, reserved_head);
VEK_SAME_FIELD(control_word, control_word);
VEK_SAME_FIELD(request_type, request_type);
VEK_SAME_FIELD(responder_address, responder_address);
VEK_SAME_FIELD(reserved_address, reserved_address);
VEK_SAME_FIELD(request_data_length, request_data_length);
VEK_SAME_FIELD(response_data_length, response_data_length);
VEK_SAME_FIELD(data, data);
static_assert(sizeof(IpmiCommandRecord) == sizeof(KrIpmiRecord), "the records differ in size");
static_assert(alignof(IpmiCommandRecord) == alignof(KrIpmiRecord),
              "the records differ in alignment");
