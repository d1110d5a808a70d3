#include "packer/completions.h"

#include <algorithm>

namespace satchel {

namespace {

// The quote decides the separator: without one the words are parted by spaces, as compgen -W takes
// them; with one they become PowerShell array items such as 'a', 'b'. Nothing is escaped, so a
// word must not hold the quote itself, nor a space in the bash form.
std::string joined(const std::vector<std::string>& words, const std::string& quote) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : quote.empty() ? " " : ", ") + quote + w + quote;
    return out;
}

std::vector<std::string> option_names(const CompletedCommand& c) {
    std::vector<std::string> names;
    for (const CompletedOption& o : c.options) names.insert(names.end(), o.names.begin(), o.names.end());
    return names;
}

std::vector<std::string> command_names(const std::vector<CompletedCommand>& commands) {
    std::vector<std::string> names;
    for (const CompletedCommand& c : commands) names.push_back(c.name);
    return names;
}

std::string bash_script(const std::vector<CompletedCommand>& commands) {
    std::vector<std::string> first = command_names(commands);
    first.insert(first.end(), {"--help", "--version"});
    std::string s =
        "# bash completion for satchel (made by 'satchel completions bash'): source it from ~/.bashrc,\n"
        "# or save it as ~/.local/share/bash-completion/completions/satchel\n"
        "# Each candidate is one line of compgen's output, taken whole (mapfile), never split at\n"
        "# blanks or expanded as a pattern; file names are left to the shell's own quoting.\n"
        "_satchel() {\n"
        "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\" opts='' words=''\n"
        "    COMPREPLY=()\n"
        "    if [ \"$COMP_CWORD\" -eq 1 ]; then\n"
        "        mapfile -t COMPREPLY < <(compgen -W '" + joined(first, "") + "' -- \"$cur\")\n"
        "        return\n"
        "    fi\n"
        "    case \"${COMP_WORDS[1]}\" in\n";
    for (const CompletedCommand& c : commands) {
        s += "    " + c.name + ")\n";
        for (const CompletedOption& o : c.options) {
            if (o.values.empty()) continue;
            std::string names;
            for (const std::string& n : o.names) names += (names.empty() ? "" : "|") + n;
            s += "        case \"$prev\" in " + names + ") mapfile -t COMPREPLY < <(compgen -W '" +
                 joined(o.values, "") + "' -- \"$cur\"); return ;; esac\n";
        }
        s += "        opts='" + joined(option_names(c), "") + "'\n";
        if (!c.words.empty())
            s += "        [ \"$COMP_CWORD\" -eq 2 ] && words='" + joined(c.words, "") + "'\n";
        s += "        ;;\n";
    }
    s += "    esac\n"
         "    if [[ \"$cur\" == -* ]]; then\n"
         "        mapfile -t COMPREPLY < <(compgen -W \"$opts\" -- \"$cur\")\n"
         "    elif [ -n \"$words\" ]; then\n"
         "        mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
         "    else\n"
         "        compopt -o filenames 2>/dev/null\n"
         "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "    fi\n"
         "}\n"
         "complete -F _satchel satchel satchel.exe\n";
    return s;
}

std::string powershell_script(const std::vector<CompletedCommand>& commands) {
    std::vector<std::string> first = command_names(commands);
    first.insert(first.end(), {"--help", "--version"});
    std::string options, values, words;
    for (const CompletedCommand& c : commands) {
        // Each command gets an entry here, an empty array if it has no options, while $values and
        // $words get entries just where there is something to offer. The script therefore asks
        // ContainsKey before it reads a table.
        options += "        '" + c.name + "' = @(" + joined(option_names(c), "'") + ")\n";
        for (const CompletedOption& o : c.options)
            if (!o.values.empty())
                for (const std::string& n : o.names)
                    values += "        '" + c.name + " " + n + "' = @(" + joined(o.values, "'") + ")\n";
        if (!c.words.empty()) words += "        '" + c.name + "' = @(" + joined(c.words, "'") + ")\n";
    }
    return "# PowerShell completion for satchel (made by 'satchel completions powershell'): add\n"
           "#   satchel completions powershell | Out-String | Invoke-Expression\n"
           "# to your profile ($PROFILE)\n"
           "Register-ArgumentCompleter -Native -CommandName satchel, satchel.exe -ScriptBlock {\n"
           "    param($wordToComplete, $commandAst, $cursorPosition)\n"
           "    $options = @{\n" + options +
           "    }\n"
           "    $values = @{\n" + values +
           "    }\n"
           "    $words = @{\n" + words +
           "    }\n"
           "    # The words before the one being completed (which ends at the cursor).\n"
           "    $before = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n"
           "        ForEach-Object { $_.ToString() })\n"
           "    if ($before.Count -le 1) {\n"
           "        $candidates = @(" + joined(first, "'") + ")\n"
           "    } else {\n"
           "        $command = $before[1]\n"
           "        $key = \"$command $($before[-1])\"\n"
           "        if ($values.ContainsKey($key)) { $candidates = $values[$key] }\n"
           "        elseif ($wordToComplete -like '-*' -and $options.ContainsKey($command)) { $candidates = $options[$command] }\n"
           "        elseif ($before.Count -eq 2 -and $words.ContainsKey($command)) { $candidates = $words[$command] }\n"
           "        else { return }  # nothing of ours: PowerShell completes a path\n"
           "    }\n"
           "    $candidates | Where-Object { $_ -like \"$wordToComplete*\" } | ForEach-Object {\n"
           "        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)\n"
           "    }\n"
           "}\n";
}


}  // namespace

// Every name but "bash" gives the PowerShell script, so the caller has to check the shell against
// COMPLETION_SHELLS first.
std::string completion_script(const std::string& shell, const std::vector<CompletedCommand>& commands) {
    return shell == "bash" ? bash_script(commands) : powershell_script(commands);
}

// Keeps a single row of the usual table: before round i, row[j] is the distance from the first i -
// 1 bytes of a to the first j bytes of b. Swapped neighbours cost two edits: "pakc" to "pack"
// gives 2.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before it is overwritten, because the old row[j] is the diagonal neighbour of
            // the next column.
            std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

std::string closest_word(const std::string& word, const std::vector<std::string>& candidates) {
    std::string closest;
    // Starting at 3 with a strict comparison admits distances up to 2, and the earlier candidate
    // wins a tie.
    std::size_t best = 3;
    for (const std::string& c : candidates) {
        std::size_t d = edit_distance(word, c);
        // "--entrypoint" begins with "--entry"; "--exc" begins "--exclude".
        bool related = (c.size() >= 4 && word.rfind(c, 0) == 0) ||
                       (word.size() >= 5 && c.rfind(word, 0) == 0);
        // Capped, not set: "--entrypoint" is 5 edits from "--entry" and counts as 2, while a
        // candidate one edit away still beats it.
        if (related) d = std::min<std::size_t>(d, 2);
        if (d < best) {
            best = d;
            closest = c;
        }
    }
    return closest;
}

}  // namespace satchel
