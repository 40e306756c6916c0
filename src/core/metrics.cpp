/*
 * Builds a Prometheus text document by appending to one string. family() writes a family's HELP
 * and TYPE lines and sample() appends one line per sample, so each family's header must be written
 * before its samples. metricLabel and metricNumber format the label and value parts.
 */
#include "core/metrics.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

void MetricsText::family(const std::string& name, const char* type, const char* help) {
  text_ += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void MetricsText::sample(const std::string& name, const std::string& labels, const std::string& value) {
  text_ += name + (labels.empty() ? "" : "{" + labels + "}") + " " + value + "\n";
}

void MetricsText::sample(const std::string& name, const std::string& labels, double value) {
  sample(name, labels, metricNumber(value));
}

std::string metricLabel(const std::string& key, const std::string& value) {
  std::string out = key + "=\"";
  for (char c : value) {
    if (c == '\\' || c == '"')
      out += std::string("\\") + c;
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

std::string metricNumber(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf");
  // Whole values below 1e15 in magnitude print as plain integers, so 3.0 becomes "3". Larger
  // values and fractions go through "%.10g", so 1e15 becomes "1e+15".
  if (value == std::floor(value) && std::fabs(value) < 1e15) return std::to_string(static_cast<int64_t>(value));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.10g", value);
  return buf;
}
