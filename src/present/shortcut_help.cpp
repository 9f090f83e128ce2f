/*
 * Builds the keyboard help from a fixed table of translation keys. The table holds no readable
 * text: shortcut_help_text looks up each key when it is called, so the result follows the Texts it
 * is given. The order of sections and rows in the table is the order in which they are read.
 */
#include "present/shortcut_help.hpp"

#include <initializer_list>
#include <string_view>

#include "present/message_rows.hpp"

namespace lumorel {

namespace {

// Both members only refer to their data. In kSections that is string literals and arrays that live
// as long as the table; a Section assigned from a temporary list would be left with dangling rows.
struct Section {
    std::string_view header;
    std::initializer_list<std::string_view> rows;
};

const Section kSections[] = {
    {"shortcuts_nav_section",
     {"shortcut_alt1_label", "shortcut_alt4_label", "shortcut_alt5_label", "shortcut_ctrl_comma_label",
      "shortcut_f1_label", "shortcut_ctrl_n_label", "shortcut_ctrl_shift_alt_m_label"}},
    {"shortcuts_conv_section",
     {"shortcut_alt2_label",          "shortcut_alt3_label",          "shortcut_ctrl_r_label",
      "shortcut_esc_ctrl_w_label",    "shortcut_ctrl_shift_j_label",  "shortcut_ctrl_shift_d_label",
      "shortcut_ctrl_shift_f_label",  "shortcut_alt_r_label",         "shortcut_ctrl_shift_e_label",
      "shortcut_ctrl_shift_o_label",  "shortcut_ctrl_shift_r_label",  "shortcut_ctrl_shift_p_label",
      "shortcut_alt_comma_label",     "shortcut_alt_period_label",    "shortcut_delete_label",
      "shortcut_ctrl_c_label",        "shortcut_alt_c_label",         "shortcut_alt_e_label",
      "shortcut_ctrl_shift_s_label",  "shortcut_ctrl_shift_m_label",  "shortcut_ctrl_shift_l_label",
      "shortcut_ctrl_shift_b_label",  "shortcut_alt_shift_c_label",   "shortcut_alt_shift_d_label",
      "shortcut_alt_shift_r_label",   "shortcut_alt_shift_v_label",   "shortcut_alt_shift_q_label",
      "shortcut_alt_shift_s_label"}},
    {"shortcuts_status_section", {"shortcut_ctrl_left_label", "shortcut_ctrl_right_label"}},
    {"shortcuts_search_section", {"shortcut_search_enter_label", "shortcut_search_shift_enter_label"}},
};

}  // namespace

std::string shortcut_help_text(const Texts& texts) {
    std::string out;
    bool first = true;
    for (const Section& section : kSections) {
        // The first break ends the previous section's last row and the second makes the empty
        // line. Written before every section but the first, so the text neither starts nor ends
        // with a break.
        if (!first) out += "\n\n";
        first = false;
        out += texts.t(section.header);
        for (std::string_view row : section.rows) out += "\n" + texts.t(row);
    }
    return out;
}

}  // namespace lumorel
