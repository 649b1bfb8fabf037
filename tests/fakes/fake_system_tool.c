/* Stands in for the Windows system programs the assistant's environment actions, the device
 * query and the network counters run (Wine has no PowerShell, and its netsh does not reset
 * anything). A test copies it as ipconfig.exe, netsh.exe, netstat.exe and
 * WindowsPowerShell\v1.0\powershell.exe; it answers by its arguments the way those programs do
 * on a Chinese system (OEM code page 936):
 *
 *   (none)                                     "Windows IP 配置", exit 0
 *   -e                                         netstat's interface statistics, 123456 bytes
 *                                              received and 7890 sent, exit 0
 *   /flushdns                                  "已成功刷新 DNS 解析缓存。", exit 0
 *   winsock reset                              "请求的操作需要提升。" on standard error, exit 1
 *   -NoProfile -NonInteractive -Command <s>    a device object as JSON when <s> is a CIM query
 * Anything else: exit 2. */
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc == 1) {
    fputs("Windows IP \xC5\xE4\xD6\xC3\r\n", stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "-e") == 0) {
    fputs(
        "\xBD\xD3\xBF\xDA\xCD\xB3\xBC\xC6\r\n\r\n"
        "                           \xBD\xD3\xCA\xD5\xB5\xC4            \xB7\xA2\xCB\xCD\xB5\xC4\r\n\r\n"
        "\xD7\xD6\xBD\xDA                    123456            7890\r\n"
        "\xB5\xA5\xB2\xA5\xCA\xFD\xBE\xDD\xB0\xFC                 4110843         2256012\r\n",
        stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "/flushdns") == 0) {
    fputs("\xD2\xD1\xB3\xC9\xB9\xA6\xCB\xA2\xD0\xC2 DNS \xBD\xE2\xCE\xF6\xBB\xBA\xB4\xE6\xA1\xA3\r\n", stdout);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "winsock") == 0 && strcmp(argv[2], "reset") == 0) {
    fputs("\xC7\xEB\xC7\xF3\xB5\xC4\xB2\xD9\xD7\xF7\xD0\xE8\xD2\xAA\xCC\xE1\xC9\xFD\xA1\xA3\r\n", stderr);
    return 1;
  }
  if (argc == 5 && strcmp(argv[1], "-NoProfile") == 0 && strcmp(argv[2], "-NonInteractive") == 0 &&
      strcmp(argv[3], "-Command") == 0 && strstr(argv[4], "Get-CimInstance Win32_OperatingSystem") != NULL) {
    fputs(
        "{\"os\":{\"name\":\"Fake Windows 11\",\"version\":\"10.0.22631\",\"memoryKiB\":16777216,"
        "\"freeMemoryKiB\":8388608},\"gpu\":[{\"Name\":\"Fake GPU\",\"DriverVersion\":\"31.0\","
        "\"DriverDate\":null}],\"cpu\":{\"Name\":\"Fake CPU\",\"NumberOfCores\":8,"
        "\"NumberOfLogicalProcessors\":16}}",
        stdout);
    return 0;
  }
  return 2;
}
