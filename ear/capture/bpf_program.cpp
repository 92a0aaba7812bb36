/*
 * Turns the filter table into a text listing and request codes into names.
 */
#include "ear/capture/bpf_program.h"

#include <cstdio>

namespace vek::ear {

std::string BPFProgram::ddText() {
  std::string text;
  // The longest possible row, { 0xffff, 255, 255, 0xffffffff }, takes 33 characters plus the
  // terminator.
  char line[64];
  for (const BPFInsn& insn : instructions) {
    if (!text.empty()) text += '\n';
    std::snprintf(line, sizeof line, "{ 0x%x, %d, %d, 0x%08x },", static_cast<unsigned>(insn.code), insn.jt, insn.jf,
                  static_cast<unsigned>(insn.k));
    text += line;
  }
  return text;
}

std::string BPFIoctl::name(std::uint32_t code) {
  for (const Request& request : all) {
    if (request.code == code) return std::string(request.name);
  }
  // The prefix, eight digits and terminator need 11 bytes.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code));
  return hex;
}

}  // namespace vek::ear
