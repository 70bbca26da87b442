# Runs the stand-in powershell.exe on a few scripts and checks what reached
# standard output and standard error and which exit status came back.
#   cmake -DEMULATOR=<a|b|c> -DPOWERSHELL=<exe> -DDIR=<scratch> -P powershell_check.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${DIR}")
file(MAKE_DIRECTORY "${DIR}")
# The scripts run in this directory.
file(MAKE_DIRECTORY "${DIR}/listed")
file(WRITE "${DIR}/listed/b.txt" "")
file(WRITE "${DIR}/listed/A.txt" "")
set(prelude "$OutputEncoding = New-Object -typename System.Text.UTF8Encoding; [Console]::OutputEncoding = $OutputEncoding; & '")
set(failures 0)

# check(<name> <policy> <script file> <quoted path> <want status> <want out> <want err>)
function(check name policy file quoted status out err)
  string(REPLACE "/" "\\" winpath "Z:${DIR}/${quoted}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env GREETING=hello ${emulator} "${POWERSHELL}" -NoLogo
            -NonInteractive -NoProfile -ExecutionPolicy ${policy} -InputFormat text
            -OutputFormat text -Command "${prelude}${winpath}'"
    WORKING_DIRECTORY "${DIR}/listed" RESULT_VARIABLE got_status OUTPUT_VARIABLE got_out ERROR_VARIABLE got_err)
  string(REPLACE "\r" "" got_out "${got_out}")
  string(REPLACE "\r" "" got_err "${got_err}")
  if(NOT got_status STREQUAL status OR NOT got_out MATCHES "${out}" OR NOT got_err MATCHES "${err}")
    message(SEND_ERROR "${name}: status ${got_status} (want ${status})\nout: [${got_out}] (want ${out})\nerr: [${got_err}] (want ${err})")
  endif()
endfunction()

file(WRITE "${DIR}/plain.ps1" "# a comment\r\nWrite-Output \"Hi, $env:GREETING\"\r\n[Console]::Error.WriteLine('to stderr')\r\nexit 3\r\nWrite-Output 'not reached'\r\n")
check(OutputErrorAndStatus bypass plain.ps1 plain.ps1 3 "^Hi, hello\n$" "^to stderr\n$")

file(WRITE "${DIR}/it's.ps1" "Write-Output 'it''s quoted'\r\nGet-Content \"${DIR}/plain.ps1\"\r\n")
check(QuotedPathAndGetContent unrestricted "it's.ps1" "it''s.ps1" 0 "^it's quoted\n# a comment" "^$")

file(WRITE "${DIR}/listing.ps1" "Get-ChildItem -Name\r\nWrite-Output \"in $PWD\"\r\n")
check(ListingAndCurrentDirectory bypass listing.ps1 listing.ps1 0 "^A.txt\nb.txt\nin [A-Z]:.*listed\n$" "^$")

file(WRITE "${DIR}/write.ps1" "[Console]::Out.Write('no line')\r\n[Console]::Error.Write(\"no $env:GREETING\")\r\n")
check(WriteWithoutLineEnd bypass write.ps1 write.ps1 0 "^no line$" "^no hello$")

file(WRITE "${DIR}/dummy.ps1" "Out-Null")
check(StartUpTestRun bypass dummy.ps1 dummy.ps1 0 "^$" "^$")

file(WRITE "${DIR}/unknown.ps1" "Frobnicate-Thing\r\nWrite-Output after\r\n")
check(UnknownCommandFailsTheRun bypass unknown.ps1 unknown.ps1 1 "^after\n$" "Frobnicate-Thing.*not recognized")

check(MissingScript bypass none.ps1 none.ps1 1 "^$" "is not recognized as the name of a script file")
check(LoneQuoteRefused bypass x "it's.ps1" 64 "^$" "unescaped single quote")
check(OtherPolicyRefused remotesigned plain.ps1 plain.ps1 64 "^$" "unexpected execution policy")

# Variables, loops, conditions and file writes: a counter kept in a file, a loop
# that waits for a file, numbered lines.
file(WRITE "${DIR}/loops.ps1" "$n = 1\r\nif (Test-Path '${DIR}/count') { $n = [int](Get-Content '${DIR}/count') + 1 }\r\nSet-Content -Path '${DIR}/count' -Value $n\r\nAdd-Content -Path '${DIR}/pids' -Value $PID\r\nwhile (-not (Test-Path '${DIR}/count')) { Start-Sleep -Milliseconds 10 }\r\nfor ($i = 1; $i -le 3; $i++) { Write-Output \"run $n line $i\"; Start-Sleep -Milliseconds 1 }\r\n$i = 0\r\nwhile ($i -lt 3) { $i++; if ($i -eq 2) { Write-Output \"i is $i\" } }\r\n$x = 'a' - 1\r\n")
file(WRITE "${DIR}/count" "4\r\n")
check(LoopsAndVariables bypass loops.ps1 loops.ps1 1 "^run 5 line 1\nrun 5 line 2\nrun 5 line 3\ni is 2\n$" "cannot run: .x = 'a' - 1")
file(READ "${DIR}/count" count HEX)
file(READ "${DIR}/pids" pids HEX)
# "5" and a process id, each ending in CR LF.
if(NOT count STREQUAL "350d0a" OR NOT pids MATCHES "^(3[0-9])+0d0a$")
  message(SEND_ERROR "LoopsAndVariables: count [${count}] (want 5), pids [${pids}]")
endif()
