# Recipe "win::report": runs from the cookbook the agent fetched and unpacked,
# with the recipe's attributes in its environment.
Write-Output "Recipe win::report for $env:SERVICE_NAME"
