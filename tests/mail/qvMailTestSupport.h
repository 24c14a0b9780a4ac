#pragma once
// Test helpers of the mail tests: reading back what the real SMTP server delivered.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

/// The files of a Maildir's new/ folder, oldest first.
inline std::vector<std::filesystem::path> MaildirMessages(const std::string& AMaildir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(AMaildir) / "new", ec))
    files.push_back(e.path());
  std::sort(files.begin(), files.end(), [](const auto& A, const auto& B) {
    return std::filesystem::last_write_time(A) < std::filesystem::last_write_time(B);
  });
  return files;
}

/// A delivered message without the fields the server put in front of it (Return-Path,
/// X-Original-To, Delivered-To, Received with its continuation lines), line ends as stored.
inline std::string WithoutTraceFields(const std::string& AMessage) {
  std::istringstream in(AMessage);
  std::string line, out;
  bool inTrace = true, skipping = false;
  while (std::getline(in, line)) {
    if (inTrace) {
      if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && skipping) continue;
      if (line.rfind("Return-Path:", 0) == 0 || line.rfind("X-Original-To:", 0) == 0 ||
          line.rfind("Delivered-To:", 0) == 0 || line.rfind("Received:", 0) == 0) {
        skipping = true;
        continue;
      }
      inTrace = false;
    }
    out += line;
    out += '\n';
  }
  return out;
}

inline std::string ReadFile(const std::filesystem::path& APath) {
  std::ifstream f(APath, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

/// Polls the Maildir until a message holding ANeedle (its Message-ID, a header line) arrives
/// (bounded); empty when none came.
inline std::string WaitForMessage(const std::string& AMaildir, const std::string& ANeedle) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& f : MaildirMessages(AMaildir)) {
      std::string m = ReadFile(f);
      if (m.find(ANeedle) != std::string::npos) return m;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return {};
}

}  // namespace qv::test
