# Installs the agent beside this script as the service "ostrevo": started
# automatically with Windows, restarted 60 s after a failure, the credentials in
# the service's own environment (never on its command line, which every local
# user can read). Starts it and waits until it runs.
#   .\install.ps1 -ClientId ID -ClientSecret SECRET -Account N -ApiHostname HOST
# Each parameter left out comes from the variable of the caller's environment
# that the agent reads: client_id, client_secret, account, api_hostname.
param(
    [string]$ClientId = "$env:client_id",
    [string]$ClientSecret = "$env:client_secret",
    [string]$Account = "$env:account",
    [string]$ApiHostname = "$env:api_hostname",
    [string]$LogFile = "$PSScriptRoot\ostrevo.log"
)
$ErrorActionPreference = 'Stop'
if (-not $ClientId) { throw 'No client id: pass -ClientId or set client_id' }
if (-not $ClientSecret) { throw 'No client secret: pass -ClientSecret or set client_secret' }
if (-not $Account) { throw 'No account: pass -Account or set account' }
if (-not $ApiHostname) { throw 'No API host name: pass -ApiHostname or set api_hostname' }
$Name = 'ostrevo'
$Exe = "$PSScriptRoot\ostrevo.exe"
if (-not (Test-Path $Exe)) { throw "No ostrevo.exe beside this script: $Exe" }
# Quoted, so that a path with blanks cannot name another program.
$BinaryPath = '"' + $Exe + '" -logfile "' + $LogFile + '"'
New-Service -Name $Name -BinaryPathName $BinaryPath -DisplayName 'Ostrevo' -StartupType Automatic
# Restart 60 s after each failure; a day without one starts the count afresh.
& sc.exe failure $Name reset= 86400 actions= restart/60000/restart/60000/restart/60000
if ($LASTEXITCODE -ne 0) { throw "sc.exe failure $Name exited with $LASTEXITCODE" }
Set-ItemProperty -Path "HKLM:\SYSTEM\CurrentControlSet\Services\$Name" -Name Environment -Type MultiString -Value @("client_id=$ClientId", "client_secret=$ClientSecret", "account=$Account", "api_hostname=$ApiHostname")
# Returns once the service runs, that is once the agent's start-up is done.
Start-Service -Name $Name
Write-Output "Service $Name is running"
