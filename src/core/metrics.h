#pragma once
#include <string>

// A metrics document in the Prometheus text format: a family's HELP and TYPE lines, then its samples.
class MetricsText {
 public:
  void family(const std::string& name, const char* type, const char* help);
  // `labels` as made by metricLabel, joined with commas; empty for none.
  void sample(const std::string& name, const std::string& labels, const std::string& value);
  void sample(const std::string& name, const std::string& labels, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// key="value", the value's backslash, double quote and line feed escaped as the format asks.
std::string metricLabel(const std::string& key, const std::string& value);

// A sample value: whole numbers without a fraction, NaN and infinities by their names.
std::string metricNumber(double value);
