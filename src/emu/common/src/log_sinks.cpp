#include <common/fileutils.h>
#include <common/log_sinks.h>
#include <common/path.h>

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

namespace tavrin::log {

std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> color_dist_sink;
std::shared_ptr<console_sink> stdout_color_sink;
bool console_shown = false;

namespace {
bool already_setup = false;

constexpr const char *log_file_name = "TAVRIN.log";
constexpr const char *previous_log_file_name = "TAVRIN_TakeThis.log";
constexpr std::size_t log_line_cap = 640000;
constexpr const char *line_pattern = "%L %^%v%$";
constexpr std::size_t trim_copy_block = 65536;

std::uint64_t count_newlines(const char *data, std::size_t size) {
    return static_cast<std::uint64_t>(std::count(data, data + size, '\n'));
}
} // namespace

capped_file_sink::capped_file_sink(const host_path &path, std::size_t cap)
    : path_(path.string())
    , cap_(cap)
    , lines_(0)
    , dropped_(0) {
    file_.open(path_, true);
}

std::string capped_file_sink::trim_notice(std::uint64_t dropped) {
    return "--- log trimmed: " + std::to_string(dropped) + " oldest lines dropped so far ---\n";
}

void capped_file_sink::sink_it_(const spdlog::details::log_msg &msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    file_.write(formatted);
    lines_ += count_newlines(formatted.data(), formatted.size());
    if (lines_ >= cap_) {
        drop_oldest_lines();
    }
}

void capped_file_sink::flush_() {
    file_.flush();
}

// Keeps the newer half of the file below a notice line. Whatever cannot be
// reread or copied is given up and the file starts afresh with the notice.
void capped_file_sink::drop_oldest_lines() {
    const std::uint64_t lines_on_entry = lines_;
    const std::string temp_path = path_ + ".trim";

    file_.flush();
    file_.close();

    std::uint64_t skipped = lines_on_entry;
    bool copied = false;
    {
        std::ifstream in(path_, std::ios::binary);
        if (in) {
            const std::uint64_t to_skip = lines_on_entry / 2 + 1;
            std::uint64_t read = 0;
            std::string line;
            while (read < to_skip && std::getline(in, line)) {
                ++read;
            }
            skipped = read;

            std::ofstream out(temp_path, std::ios::binary | std::ios::trunc);
            if (!out) {
                skipped = lines_on_entry;
            } else {
                out << trim_notice(dropped_ + skipped);
                std::uint64_t new_count = 1;
                std::vector<char> block(trim_copy_block);
                while (in) {
                    in.read(block.data(), static_cast<std::streamsize>(block.size()));
                    const auto got = static_cast<std::size_t>(in.gcount());
                    if (got == 0) {
                        break;
                    }
                    out.write(block.data(), static_cast<std::streamsize>(got));
                    new_count += count_newlines(block.data(), got);
                }
                out.flush();
                if (out.good()) {
                    copied = true;
                    lines_ = new_count;
                }
            }
        }
    }

    dropped_ += skipped;
    std::error_code ec;
    if (copied) {
        std::filesystem::remove(path_, ec);
        std::filesystem::rename(temp_path, path_, ec);
        if (!ec) {
            file_.open(path_, false);
            return;
        }
    }

    std::filesystem::remove(temp_path, ec);
    file_.open(path_, true);
    const std::string notice = trim_notice(dropped_);
    spdlog::memory_buf_t buf;
    buf.append(notice.data(), notice.data() + notice.size());
    file_.write(buf);
    lines_ = 1;
}

void imgui_logger_sink::sink_it_(const spdlog::details::log_msg &msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const std::string line(formatted.data(), formatted.size());
    if (receiver_) {
        receiver_->log(line.c_str());
    }
    if (flush_each_line_) {
        flush_();
    }
}

std::shared_ptr<capped_file_sink> make_capped_file_sink(const host_path &path, std::size_t cap) {
    return std::make_shared<capped_file_sink>(path, cap);
}

void setup_log(std::shared_ptr<base_logger> receiver) {
    // Keep the previous run's log beside the new one.
    const host_path log_path(log_file_name);
    if (common::exists(log_path)) {
        common::move_file(log_path, host_path(previous_log_file_name));
    }
    common::remove(log_path);

    color_dist_sink = std::make_shared<spdlog::sinks::dist_sink<std::mutex>>();

    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(color_dist_sink);
    sinks.push_back(make_capped_file_sink(log_path, log_line_cap));
    if (receiver) {
        sinks.push_back(std::make_shared<imgui_logger_sink>(receiver.get()));
    }

    spd_logger = std::make_shared<spdlog::logger>("TAVRIN Logger", sinks.begin(), sinks.end());
    spdlog::set_default_logger(spd_logger);

    spdlog::set_error_handler([](const std::string &message) {
        std::cerr << "spdlog error: " << message << std::endl;
    });

    spdlog::set_pattern(line_pattern);
    spdlog::set_level(spdlog::level::trace);
    spd_logger->flush_on(spdlog::level::debug);

    filterings = std::make_unique<log_filterings>();
    already_setup = true;
}

void toggle_console() {
    if (!already_setup) {
        return;
    }
    if (console_shown) {
        console_shown = false;
        if (color_dist_sink && stdout_color_sink) {
            color_dist_sink->remove_sink(stdout_color_sink);
        }
        stdout_color_sink.reset();
        return;
    }
    stdout_color_sink = std::make_shared<console_sink>(spdlog::color_mode::automatic);
    stdout_color_sink->set_pattern(line_pattern);
    stdout_color_sink->set_level(spdlog::level::trace);
    if (color_dist_sink) {
        color_dist_sink->add_sink(stdout_color_sink);
    }
    console_shown = true;
}

bool is_console_enabled() {
    return console_shown;
}

} // namespace tavrin::log
