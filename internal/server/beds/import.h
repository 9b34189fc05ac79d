// Bambu Studio projects made into beds. The project is read by the slicer's project
// reader (slicer::ReadBeds); this file holds the note each bed gets of what was kept
// of the project and what was not.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tarvo::server::project {

// A bed's note: what was kept of the project and what was not.
class Note {
 public:
  explicit Note(std::string title) : title_(std::move(title)) {}
  void kept(const std::string& text, const std::string& object = "");
  void notKept(const std::string& text, const std::string& object = "");
  std::string text() const;

 private:
  std::string title_;
  std::vector<std::string> kept_, notKept_;
  std::map<std::string, std::vector<std::string>> keptOn_, notKeptOn_;
};

// text followed by the objects' short titles.
std::string onThem(const std::string& text, const std::vector<std::string>& objects);

}  // namespace tarvo::server::project
