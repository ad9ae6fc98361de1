// FLV files through a handle: reading tag after tag, or writing the RTMP
// message payloads a player received as tags.  0 or an FLV file code
// (flv/flv_file.h); the end of the file is 1046 (vrx_flv_is_eof).
//
//   read:  vrx_flv_open_read, vrx_flv_read_header, then vrx_flv_read_tag_header
//          (the payload size) and vrx_flv_read_tag_data until an end code
//   write: vrx_flv_open_write, vrx_flv_write_header, vrx_flv_write_tag per
//          message, vrx_flv_close
//
// A handle is used by one thread at a time.
#pragma once

#include <cstdint>

namespace vrx {

extern "C" {
typedef void *vrx_flv_t;

// Null when the file cannot be opened (a file that is not FLV opens; its
// header read says so).
vrx_flv_t vrx_flv_open_read(const char *file);
// Creates or truncates the file.
vrx_flv_t vrx_flv_open_write(const char *file);
void vrx_flv_close(vrx_flv_t flv);
int vrx_flv_read_header(vrx_flv_t flv, char header[9]);
int vrx_flv_read_tag_header(vrx_flv_t flv, char *ptype, int32_t *pdata_size, uint32_t *ptime);
int vrx_flv_read_tag_data(vrx_flv_t flv, char *data, int32_t size);
int vrx_flv_write_header(vrx_flv_t flv, char header[9]);
// Type 8 audio, 9 video; any other type is written as script data (time 0).
int vrx_flv_write_tag(vrx_flv_t flv, char type, int32_t time, char *data, int size);
int vrx_flv_size_tag(int data_size);
int64_t vrx_flv_tellg(vrx_flv_t flv);
void vrx_flv_lseek(vrx_flv_t flv, int64_t offset);
bool vrx_flv_is_eof(int error_code);
bool vrx_flv_is_sequence_header(char *data, int32_t size);
bool vrx_flv_is_keyframe(char *data, int32_t size);
}

}  // namespace vrx
