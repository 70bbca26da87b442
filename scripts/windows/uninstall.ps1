# Stops the service "ostrevo", waits until it has stopped (the agent saves its
# state and flushes its audit text on the way), and removes it. The files
# beside this script and the agent's data in ProgramData stay.
#   .\uninstall.ps1
$ErrorActionPreference = 'Stop'
$Name = 'ostrevo'
Stop-Service -Name $Name
& sc.exe delete $Name
if ($LASTEXITCODE -ne 0) { throw "sc.exe delete $Name exited with $LASTEXITCODE" }
Write-Output "Service $Name is removed"
